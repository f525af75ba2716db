#pragma once
// Cryptographic primitives of AWS Signature Version 4 and 4a on OpenSSL 3: SHA-256, HMAC-SHA256,
// lower-case hex, the V4 signing-key chain and the V4a ECDSA P-256 key derived from a secret
// access key, with small process-wide caches of derived keys. Derived key material is wiped when
// it is dropped; cache keys are digests, so the caches never hold a secret access key.

#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include <openssl/sha.h>

#include "base/error.hpp"

typedef struct evp_pkey_st EVP_PKEY;
typedef struct evp_md_ctx_st EVP_MD_CTX;
typedef struct ec_key_st EC_KEY;

namespace kestro::aws {

// The kinds of signing failure. `InvalidRequest` is the client's fault (its request, header or
// streamed body cannot be signed: a 400); `Crypto` and `MissingCredentials` are ours (a 502).
// A failure of the body's transport keeps the kind of the body's own error. Wrapped failures
// keep their cause's kind (`Error::with_context`), so `is()` answers on the outermost error.
enum class SigningError { Crypto = 1, InvalidRequest, MissingCredentials };
constexpr std::string_view error_domain(SigningError) { return "signing"; }

// The text of a signing failure as reported: each message followed by its cause's, joined with
// ": " ("Couldn't get payload length: Missing or malformed ... header ...").
std::string signing_error_text(const Error& error);

using Digest = std::array<uint8_t, 32>;

inline constexpr std::string_view kEmptyPayloadSha256 =
    "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";

Digest sha256(std::string_view data);
Digest hmac_sha256(std::span<const uint8_t> key, std::string_view data);

// Writes 2 * bytes.size() lower-case hex characters to `out`.
void write_hex(std::span<const uint8_t> bytes, char* out) noexcept;
std::string to_hex(std::span<const uint8_t> bytes);
inline std::string sha256_hex(std::string_view data) { return to_hex(sha256(data)); }

// Incremental SHA-256.
class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;
  void update(std::string_view data);
  Digest finish();  // and starts over

 private:
  EVP_MD_CTX* ctx_;
};

// 32 bytes of key material that are wiped when dropped.
class KeyBytes {
 public:
  KeyBytes() = default;
  explicit KeyBytes(const Digest& d) : bytes_(d) {}
  KeyBytes(const KeyBytes&) = default;
  KeyBytes& operator=(const KeyBytes&) = default;
  ~KeyBytes();
  std::span<const uint8_t, 32> bytes() const noexcept { return bytes_; }

 private:
  Digest bytes_{};
};

// An HMAC-SHA256 key whose inner and outer pad states are hashed once: each MAC then costs the
// hashing of the data and one more block, with no allocation. The states are wiped when dropped.
class HmacSha256Key {
 public:
  explicit HmacSha256Key(std::span<const uint8_t> key);
  ~HmacSha256Key();
  HmacSha256Key(const HmacSha256Key&) = delete;
  HmacSha256Key& operator=(const HmacSha256Key&) = delete;
  Digest mac(std::string_view data) const;

 private:
  SHA256_CTX inner_;
  SHA256_CTX outer_;
};

// HMAC("AWS4" + secret, date) -> region -> service -> "aws4_request", served from a bounded
// process-wide cache keyed by a digest of the four inputs.
KeyBytes v4_signing_key(std::string_view secret, std::string_view date, std::string_view region,
                        std::string_view service);
// The same key, ready for HMAC, from the same cache.
std::shared_ptr<const HmacSha256Key> v4_signing_hmac(std::string_view secret, std::string_view date,
                                                     std::string_view region,
                                                     std::string_view service);

// The ECDSA P-256 key of Signature Version 4a, derived from the access key id and secret by the
// HMAC-SHA256 counter-mode KDF over "AWS4A" + secret.
class EcdsaKey {
 public:
  static Result<std::shared_ptr<const EcdsaKey>> derive(std::string_view access_key_id,
                                                        std::string_view secret);
  // Served from a bounded process-wide cache.
  static Result<std::shared_ptr<const EcdsaKey>> cached(std::string_view access_key_id,
                                                        std::string_view secret);
  ~EcdsaKey();
  EcdsaKey(const EcdsaKey&) = delete;
  EcdsaKey& operator=(const EcdsaKey&) = delete;

  // DER-encoded ECDSA signature over SHA-256(message), as lower-case hex.
  Result<std::string> sign_hex(std::string_view message) const;
  const KeyBytes& private_key() const noexcept { return private_; }
  // The uncompressed public point (0x04 || X || Y) as lower-case hex.
  const std::string& public_key_hex() const noexcept { return public_hex_; }

 private:
  EcdsaKey() = default;
  KeyBytes private_;
  std::string public_hex_;
  EVP_PKEY* pkey_ = nullptr;
  EC_KEY* ec_ = nullptr;  // the same key for the low-level signer
};

}  // namespace kestro::aws
