#include "desktop/store/credential_container.hpp"

#include <limits>
#include <memory>

#include <openssl/evp.h>
#include <openssl/rand.h>

namespace kestro::desktop {

namespace {

constexpr unsigned char kMagic[3] = {0x7F, 0xC0, 0x0A};
constexpr size_t kSaltSize = 16;
constexpr size_t kNonceSize = 12;
constexpr size_t kTagSize = 16;
constexpr size_t kKeySize = 32;

struct CtxFree {
  void operator()(EVP_CIPHER_CTX* ctx) const noexcept { EVP_CIPHER_CTX_free(ctx); }
};

Error container_error(ContainerError error) {
  return Error(error, std::string(container_error_text(error)));
}

int iterations_of(uint8_t level) { return level == 1 ? 100000 : 10000; }

Result<SecretBytes> derive_key(std::string_view key, const unsigned char* salt, uint8_t level) {
  unsigned char full_salt[6 + kSaltSize];
  std::copy(kContainerSaltLabel.begin(), kContainerSaltLabel.end(), full_salt);
  std::copy(salt, salt + kSaltSize, full_salt + 6);
  SecretBytes derived(kKeySize);
  if (PKCS5_PBKDF2_HMAC(key.data(), static_cast<int>(key.size()), full_salt, sizeof full_salt,
                        iterations_of(level), EVP_sha256(), kKeySize, derived.bytes()) != 1) {
    return std::unexpected(container_error(ContainerError::Crypto));
  }
  return derived;
}

const EVP_CIPHER* cipher_of(uint8_t cipher) {
  return cipher == 1 ? EVP_chacha20_poly1305() : EVP_aes_256_gcm();
}

void put_u64(unsigned char* out, uint64_t value) {
  for (int i = 7; i >= 0; --i) {
    out[i] = static_cast<unsigned char>(value & 0xFF);
    value >>= 8;
  }
}

uint64_t get_u64(const unsigned char* in) {
  uint64_t value = 0;
  for (int i = 0; i < 8; ++i) value = value << 8 | in[i];
  return value;
}

}  // namespace

std::string_view container_error_text(ContainerError error) noexcept {
  switch (error) {
    case ContainerError::Io:
      return "Input/output error";
    case ContainerError::UnrecognizedFormat:
      return "Unrecognized format";
    case ContainerError::Crypto:
      return "Cryptographic error: bad integrity/password";
    case ContainerError::SizeLimit:
      return "Container size exceeds architectural limit";
    case ContainerError::InsufficientBuffer:
      return "Insufficient buffer size for decrypted data";
  }
  return "Input/output error";
}

Result<std::string> seal_container(std::string_view key, std::string_view plaintext,
                                   ContainerCipher cipher, IterationLevel level) {
  if (plaintext.size() > static_cast<size_t>(std::numeric_limits<int>::max())) {
    return std::unexpected(container_error(ContainerError::SizeLimit));
  }
  std::string out(kContainerPrefixSize + plaintext.size(), '\0');
  auto* bytes = reinterpret_cast<unsigned char*>(out.data());
  bytes[0] = kMagic[0];
  bytes[1] = kMagic[1];
  bytes[2] = kMagic[2];
  bytes[3] = 1;
  bytes[4] = static_cast<unsigned char>(cipher);
  bytes[5] = 1;
  bytes[6] = static_cast<unsigned char>(level);
  bytes[7] = 0;
  if (RAND_bytes(bytes + 8, kSaltSize + kNonceSize) != 1) {
    return std::unexpected(container_error(ContainerError::Crypto));
  }
  put_u64(bytes + 36, plaintext.size());
  auto derived = derive_key(key, bytes + 8, bytes[6]);
  if (!derived) return pass_error(derived);

  std::unique_ptr<EVP_CIPHER_CTX, CtxFree> ctx(EVP_CIPHER_CTX_new());
  int len = 0;
  bool ok = ctx &&
            EVP_EncryptInit_ex(ctx.get(), cipher_of(bytes[4]), nullptr, nullptr, nullptr) == 1 &&
            EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_AEAD_SET_IVLEN, kNonceSize, nullptr) == 1 &&
            EVP_EncryptInit_ex(ctx.get(), nullptr, nullptr, derived->bytes(), bytes + 24) == 1 &&
            EVP_EncryptUpdate(ctx.get(), nullptr, &len, bytes, kContainerHeaderSize) == 1;
  if (ok && !plaintext.empty()) {
    ok = EVP_EncryptUpdate(ctx.get(), bytes + kContainerPrefixSize, &len,
                           reinterpret_cast<const unsigned char*>(plaintext.data()),
                           static_cast<int>(plaintext.size())) == 1;
  }
  ok = ok && EVP_EncryptFinal_ex(ctx.get(), bytes + kContainerPrefixSize, &len) == 1 &&
       EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_AEAD_GET_TAG, kTagSize, bytes + 44) == 1;
  if (!ok) return std::unexpected(container_error(ContainerError::Crypto));
  return out;
}

Result<SecretBytes> open_container(std::string_view key, std::string_view container) {
  const auto* bytes = reinterpret_cast<const unsigned char*>(container.data());
  if (container.size() < kContainerHeaderSize || bytes[0] != kMagic[0] || bytes[1] != kMagic[1] ||
      bytes[2] != kMagic[2] || bytes[3] != 1 || (bytes[4] != 1 && bytes[4] != 2) || bytes[5] != 1 ||
      (bytes[6] != 1 && bytes[6] != 2) || container.size() < kContainerPrefixSize) {
    return std::unexpected(container_error(ContainerError::UnrecognizedFormat));
  }
  const uint64_t length = get_u64(bytes + 36);
  // The length is outside input: the sum is checked before anything is allocated.
  if (length > static_cast<uint64_t>(std::numeric_limits<int>::max()) ||
      length > std::numeric_limits<size_t>::max() - kContainerPrefixSize) {
    return std::unexpected(container_error(ContainerError::SizeLimit));
  }
  if (container.size() < kContainerPrefixSize + length) {
    return std::unexpected(container_error(ContainerError::InsufficientBuffer));
  }
  auto derived = derive_key(key, bytes + 8, bytes[6]);
  if (!derived) return pass_error(derived);

  SecretBytes plaintext(static_cast<size_t>(length));
  unsigned char tag[kTagSize];
  std::copy(bytes + 44, bytes + 60, tag);
  std::unique_ptr<EVP_CIPHER_CTX, CtxFree> ctx(EVP_CIPHER_CTX_new());
  int len = 0;
  bool ok = ctx &&
            EVP_DecryptInit_ex(ctx.get(), cipher_of(bytes[4]), nullptr, nullptr, nullptr) == 1 &&
            EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_AEAD_SET_IVLEN, kNonceSize, nullptr) == 1 &&
            EVP_DecryptInit_ex(ctx.get(), nullptr, nullptr, derived->bytes(), bytes + 24) == 1 &&
            EVP_DecryptUpdate(ctx.get(), nullptr, &len, bytes, kContainerHeaderSize) == 1;
  if (ok && length > 0) {
    ok = EVP_DecryptUpdate(ctx.get(), plaintext.bytes(), &len, bytes + kContainerPrefixSize,
                           static_cast<int>(length)) == 1;
  }
  ok = ok && EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_AEAD_SET_TAG, kTagSize, tag) == 1 &&
       EVP_DecryptFinal_ex(ctx.get(), plaintext.bytes() + length, &len) == 1;
  if (!ok) return std::unexpected(container_error(ContainerError::Crypto));
  return plaintext;
}

}  // namespace kestro::desktop
