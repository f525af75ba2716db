#pragma once
// The encrypted container of the credential file (all integers big-endian):
//
//   0   3  magic 7F C0 0A        24  12  nonce
//   3   1  version 1             36   8  plaintext length L
//   4   1  cipher: 1 ChaCha20-Poly1305, 2 AES-256-GCM (written)
//   5   1  key derivation: 1 PBKDF2-HMAC-SHA256
//   6   1  iteration level: 1 = 100000, 2 = 10000 (written)
//   7   1  reserved (0)          44  16  tag
//   8  16  salt                  60   L  ciphertext (bytes after it are ignored)
//
// The 44-byte header is the cipher's associated data. The cipher key is PBKDF2 over the key text
// with the salt "JXDCF1" + the header's 16 salt bytes.

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "desktop/common/secret_buffer.hpp"

namespace kestro::desktop {

enum class ContainerError {
  Io = 1,
  UnrecognizedFormat,
  Crypto,
  SizeLimit,
  InsufficientBuffer,
};
constexpr std::string_view error_domain(ContainerError) { return "credential_container"; }

inline constexpr std::string_view kContainerSaltLabel = "JXDCF1";
inline constexpr size_t kContainerHeaderSize = 44;
inline constexpr size_t kContainerPrefixSize = 60;

enum class ContainerCipher : uint8_t { ChaCha20Poly1305 = 1, Aes256Gcm = 2 };
enum class IterationLevel : uint8_t { Iterations100000 = 1, Iterations10000 = 2 };

// The texts of the container's failures.
std::string_view container_error_text(ContainerError error) noexcept;

// Seals `plaintext` under `key` with fresh salt and nonce (AES-256-GCM, level 2 unless told).
Result<std::string> seal_container(std::string_view key, std::string_view plaintext,
                                   ContainerCipher cipher = ContainerCipher::Aes256Gcm,
                                   IterationLevel level = IterationLevel::Iterations10000);

// Opens a container; the error's message is one of the container's failure texts.
Result<SecretBytes> open_container(std::string_view key, std::string_view container);

}  // namespace kestro::desktop
