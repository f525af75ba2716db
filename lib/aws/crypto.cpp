#include "aws/crypto.hpp"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/ec.h>
#include <openssl/ecdsa.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/obj_mac.h>
#include <openssl/param_build.h>
#include <openssl/params.h>

#include <cstring>
#include <mutex>
#include <unordered_map>
#include <vector>
#include "base/ascii.hpp"

namespace kestro::aws {

std::string signing_error_text(const Error& error) {
  std::string out = error.message();
  for (const Error* cause = error.cause(); cause != nullptr; cause = cause->cause()) {
    out += ": ";
    out += cause->message();
  }
  return out;
}

namespace {

const EVP_MD* sha256_md() {
  static EVP_MD* md = EVP_MD_fetch(nullptr, "SHA256", nullptr);
  if (md == nullptr) fatal("SHA-256 is not available");
  return md;
}

std::unexpected<Error> crypto_failure(std::string_view what) {
  unsigned long code = ERR_get_error();
  ERR_clear_error();
  char reason[256] = "";
  if (code != 0) ERR_error_string_n(code, reason, sizeof reason);
  std::string msg(what);
  if (code != 0) msg += std::string(": ") + reason;
  return fail(SigningError::Crypto, msg);
}

struct DigestHash {
  size_t operator()(const Digest& d) const noexcept {
    size_t h;
    std::memcpy(&h, d.data(), sizeof h);
    return h;
  }
};

// A small map from an input digest to derived material; cleared whole when it fills up (the
// working set is a handful of credentials).
template <class V>
class KeyCache {
 public:
  template <class Make>
  auto get(const Digest& id, Make make) -> decltype(make()) {
    {
      std::lock_guard lock(mutex_);
      if (auto it = map_.find(id); it != map_.end()) return it->second;
    }
    auto made = make();
    if (!made) return made;
    std::lock_guard lock(mutex_);
    if (map_.size() >= kCapacity) map_.clear();
    map_.emplace(id, *made);
    return made;
  }

 private:
  static constexpr size_t kCapacity = 256;
  std::mutex mutex_;
  std::unordered_map<Digest, V, DigestHash> map_;
};

// SHA-256 through OpenSSL's low-level interface, deprecated in 3.0 but still provided: it hashes
// without the allocation and provider dispatch of an EVP context, which for the short texts of a
// signature cost more than the hashing itself.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
void sha_init(SHA256_CTX& c) noexcept { SHA256_Init(&c); }
void sha_update(SHA256_CTX& c, const void* data, size_t size) noexcept {
  SHA256_Update(&c, data, size);
}
void sha_final(SHA256_CTX& c, uint8_t* out) noexcept { SHA256_Final(out, &c); }
#pragma GCC diagnostic pop

Digest cache_id(std::initializer_list<std::string_view> parts) {
  SHA256_CTX h;
  sha_init(h);
  for (std::string_view p : parts) {
    uint64_t n = p.size();
    sha_update(h, &n, sizeof n);
    sha_update(h, p.data(), p.size());
  }
  Digest out;
  sha_final(h, out.data());
  return out;
}

// A derived V4 key in both forms.
struct V4Key {
  explicit V4Key(const Digest& d) : bytes(d), hmac(bytes.bytes()) {}
  KeyBytes bytes;
  HmacSha256Key hmac;
};

}  // namespace

Digest sha256(std::string_view data) {
  SHA256_CTX c;
  sha_init(c);
  sha_update(c, data.data(), data.size());
  Digest out;
  sha_final(c, out.data());
  return out;
}

HmacSha256Key::HmacSha256Key(std::span<const uint8_t> key) {
  uint8_t block[SHA256_CBLOCK] = {};
  if (key.size() > sizeof block) {
    Digest d = sha256({reinterpret_cast<const char*>(key.data()), key.size()});
    std::memcpy(block, d.data(), d.size());
    OPENSSL_cleanse(d.data(), d.size());
  } else {
    std::memcpy(block, key.data(), key.size());
  }
  for (uint8_t& b : block) b ^= 0x36;
  sha_init(inner_);
  sha_update(inner_, block, sizeof block);
  for (uint8_t& b : block) b ^= 0x36 ^ 0x5c;
  sha_init(outer_);
  sha_update(outer_, block, sizeof block);
  OPENSSL_cleanse(block, sizeof block);
}

HmacSha256Key::~HmacSha256Key() {
  OPENSSL_cleanse(&inner_, sizeof inner_);
  OPENSSL_cleanse(&outer_, sizeof outer_);
}

Digest HmacSha256Key::mac(std::string_view data) const {
  SHA256_CTX c = inner_;
  sha_update(c, data.data(), data.size());
  Digest out;
  sha_final(c, out.data());
  c = outer_;
  sha_update(c, out.data(), out.size());
  sha_final(c, out.data());
  OPENSSL_cleanse(&c, sizeof c);
  return out;
}

Digest hmac_sha256(std::span<const uint8_t> key, std::string_view data) {
  Digest out;
  unsigned int len = 0;
  if (HMAC(sha256_md(), key.data(), static_cast<int>(key.size()),
           reinterpret_cast<const unsigned char*>(data.data()), data.size(), out.data(),
           &len) == nullptr) {
    fatal("HMAC-SHA256 failed");
  }
  return out;
}

void write_hex(std::span<const uint8_t> bytes, char* out) noexcept {
  constexpr const char* kDigits = ascii::kHexLower;
  for (uint8_t b : bytes) {
    *out++ = kDigits[b >> 4];
    *out++ = kDigits[b & 15];
  }
}

std::string to_hex(std::span<const uint8_t> bytes) {
  std::string out(bytes.size() * 2, '\0');
  write_hex(bytes, out.data());
  return out;
}

Sha256::Sha256() : ctx_(EVP_MD_CTX_new()) {
  if (ctx_ == nullptr || EVP_DigestInit_ex(ctx_, sha256_md(), nullptr) != 1) {
    fatal("SHA-256 init failed");
  }
}

Sha256::~Sha256() { EVP_MD_CTX_free(ctx_); }

void Sha256::update(std::string_view data) {
  if (EVP_DigestUpdate(ctx_, data.data(), data.size()) != 1) fatal("SHA-256 update failed");
}

Digest Sha256::finish() {
  Digest out;
  unsigned int len = 0;
  if (EVP_DigestFinal_ex(ctx_, out.data(), &len) != 1 ||
      EVP_DigestInit_ex(ctx_, sha256_md(), nullptr) != 1) {
    fatal("SHA-256 final failed");
  }
  return out;
}

KeyBytes::~KeyBytes() { OPENSSL_cleanse(bytes_.data(), bytes_.size()); }

namespace {

std::shared_ptr<const V4Key> v4_key(std::string_view secret, std::string_view date,
                                    std::string_view region, std::string_view service) {
  static KeyCache<std::shared_ptr<const V4Key>> cache;
  auto made = cache.get(
      cache_id({secret, date, region, service}), [&]() -> Result<std::shared_ptr<const V4Key>> {
        std::string k = "AWS4";
        k += secret;
        auto kdate = hmac_sha256({reinterpret_cast<const uint8_t*>(k.data()), k.size()}, date);
        OPENSSL_cleanse(k.data(), k.size());
        KeyBytes kd(kdate), kr(hmac_sha256(kd.bytes(), region)),
            ks(hmac_sha256(kr.bytes(), service));
        OPENSSL_cleanse(kdate.data(), kdate.size());
        Digest signing = hmac_sha256(ks.bytes(), "aws4_request");
        auto key = std::make_shared<const V4Key>(signing);
        OPENSSL_cleanse(signing.data(), signing.size());
        return key;
      });
  return *made;
}

}  // namespace

KeyBytes v4_signing_key(std::string_view secret, std::string_view date, std::string_view region,
                        std::string_view service) {
  return v4_key(secret, date, region, service)->bytes;
}

std::shared_ptr<const HmacSha256Key> v4_signing_hmac(std::string_view secret, std::string_view date,
                                                     std::string_view region,
                                                     std::string_view service) {
  auto key = v4_key(secret, date, region, service);
  return {key, &key->hmac};
}

Result<std::shared_ptr<const EcdsaKey>> EcdsaKey::derive(std::string_view access_key_id,
                                                         std::string_view secret) {
  static constexpr std::string_view kLabel = "AWS4-ECDSA-P256-SHA256";
  std::string input_key = "AWS4A";
  input_key += secret;
  std::string fixed;
  fixed.append("\0\0\0\1", 4);
  fixed += kLabel;
  fixed += '\0';
  fixed += access_key_id;
  size_t counter_at = fixed.size();
  fixed += '\1';
  fixed.append("\0\0\1\0", 4);  // 256 output bits

  std::unique_ptr<BIGNUM, decltype(&BN_clear_free)> k(BN_secure_new(), BN_clear_free);
  std::unique_ptr<BIGNUM, decltype(&BN_free)> n_minus_2(BN_new(), BN_free);
  std::unique_ptr<EC_GROUP, decltype(&EC_GROUP_free)> group(
      EC_GROUP_new_by_curve_name(NID_X9_62_prime256v1), EC_GROUP_free);
  if (!k || !n_minus_2 || !group || !BN_copy(n_minus_2.get(), EC_GROUP_get0_order(group.get())) ||
      !BN_sub_word(n_minus_2.get(), 2)) {
    OPENSSL_cleanse(input_key.data(), input_key.size());
    return crypto_failure("Failed to set up the ECDSA key derivation");
  }
  bool found = false;
  for (int counter = 1; counter <= 254 && !found; ++counter) {
    fixed[counter_at] = static_cast<char>(counter);
    Digest k0 =
        hmac_sha256({reinterpret_cast<const uint8_t*>(input_key.data()), input_key.size()}, fixed);
    BN_bin2bn(k0.data(), static_cast<int>(k0.size()), k.get());
    OPENSSL_cleanse(k0.data(), k0.size());
    found = BN_cmp(k.get(), n_minus_2.get()) <= 0;
  }
  OPENSSL_cleanse(input_key.data(), input_key.size());
  if (!found || !BN_add_word(k.get(), 1)) {
    return crypto_failure("Failed to derive an ECDSA key from the credentials");
  }

  std::shared_ptr<EcdsaKey> key(new EcdsaKey());
  Digest d{};
  BN_bn2binpad(k.get(), d.data(), static_cast<int>(d.size()));
  key->private_ = KeyBytes(d);
  OPENSSL_cleanse(d.data(), d.size());

  std::unique_ptr<EC_POINT, decltype(&EC_POINT_free)> pub(EC_POINT_new(group.get()), EC_POINT_free);
  unsigned char pub_bytes[65];
  if (!pub || EC_POINT_mul(group.get(), pub.get(), k.get(), nullptr, nullptr, nullptr) != 1 ||
      EC_POINT_point2oct(group.get(), pub.get(), POINT_CONVERSION_UNCOMPRESSED, pub_bytes,
                         sizeof pub_bytes, nullptr) != sizeof pub_bytes) {
    return crypto_failure("Failed to compute the ECDSA public key");
  }
  key->public_hex_ = to_hex(pub_bytes);

  std::unique_ptr<OSSL_PARAM_BLD, decltype(&OSSL_PARAM_BLD_free)> bld(OSSL_PARAM_BLD_new(),
                                                                      OSSL_PARAM_BLD_free);
  OSSL_PARAM* params = nullptr;
  if (!bld ||
      !OSSL_PARAM_BLD_push_utf8_string(bld.get(), OSSL_PKEY_PARAM_GROUP_NAME, "prime256v1", 0) ||
      !OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_PRIV_KEY, k.get()) ||
      !OSSL_PARAM_BLD_push_octet_string(bld.get(), OSSL_PKEY_PARAM_PUB_KEY, pub_bytes,
                                        sizeof pub_bytes) ||
      (params = OSSL_PARAM_BLD_to_param(bld.get())) == nullptr) {
    return crypto_failure("Failed to build the ECDSA key");
  }
  std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> ctx(
      EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr), EVP_PKEY_CTX_free);
  int ok = ctx && EVP_PKEY_fromdata_init(ctx.get()) == 1 &&
           EVP_PKEY_fromdata(ctx.get(), &key->pkey_, EVP_PKEY_KEYPAIR, params) == 1;
  OSSL_PARAM_free(params);
  if (!ok) return crypto_failure("Failed to build the ECDSA key");
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
  key->ec_ = EVP_PKEY_get1_EC_KEY(key->pkey_);
#pragma GCC diagnostic pop
  if (key->ec_ == nullptr) return crypto_failure("Failed to build the ECDSA key");
  return key;
}

Result<std::shared_ptr<const EcdsaKey>> EcdsaKey::cached(std::string_view access_key_id,
                                                         std::string_view secret) {
  static KeyCache<std::shared_ptr<const EcdsaKey>> cache;
  return cache.get(cache_id({access_key_id, secret}),
                   [&] { return derive(access_key_id, secret); });
}

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
EcdsaKey::~EcdsaKey() {
  EC_KEY_free(ec_);
  EVP_PKEY_free(pkey_);
}
#pragma GCC diagnostic pop

// Through the low-level signer (deprecated in 3.0, still provided): an EVP signing context is set
// up anew for every signature, which costs about a quarter of the signature itself.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
Result<std::string> EcdsaKey::sign_hex(std::string_view message) const {
  Digest digest = sha256(message);
  unsigned char der[80];
  unsigned int len = sizeof der;
  if (ECDSA_size(ec_) > static_cast<int>(sizeof der) ||
      ECDSA_sign(0, digest.data(), static_cast<int>(digest.size()), der, &len, ec_) != 1) {
    return crypto_failure("ECDSA signing failed");
  }
  return to_hex({der, len});
}
#pragma GCC diagnostic pop

}  // namespace kestro::aws
