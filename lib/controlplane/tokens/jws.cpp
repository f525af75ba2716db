#include "controlplane/tokens/jws.hpp"

#include <array>
#include <cstring>

#include <fmt/format.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/param_build.h>
#include <openssl/rsa.h>

#include "base/base64.hpp"
#include "base/logging.hpp"

namespace kestro::controlplane {
namespace {

constexpr log::Target kLog{"kestro_types::oidc"};

struct AlgorithmInfo {
  std::string_view name;
  JwsAlgorithm alg;
};
constexpr std::array<AlgorithmInfo, 12> kAlgorithms{{
    {"HS256", JwsAlgorithm::HS256},
    {"HS384", JwsAlgorithm::HS384},
    {"HS512", JwsAlgorithm::HS512},
    {"RS256", JwsAlgorithm::RS256},
    {"RS384", JwsAlgorithm::RS384},
    {"RS512", JwsAlgorithm::RS512},
    {"PS256", JwsAlgorithm::PS256},
    {"PS384", JwsAlgorithm::PS384},
    {"PS512", JwsAlgorithm::PS512},
    {"ES256", JwsAlgorithm::ES256},
    {"ES384", JwsAlgorithm::ES384},
    {"EdDSA", JwsAlgorithm::EdDSA},
}};

std::unexpected<Error> jwt_fail(JwtError code, std::string message) {
  return std::unexpected<Error>(Error(code, std::move(message)));
}

// The digests, fetched once.
const EVP_MD* digest_of(JwsAlgorithm alg) noexcept {
  static EVP_MD* sha256 = EVP_MD_fetch(nullptr, "SHA256", nullptr);
  static EVP_MD* sha384 = EVP_MD_fetch(nullptr, "SHA384", nullptr);
  static EVP_MD* sha512 = EVP_MD_fetch(nullptr, "SHA512", nullptr);
  switch (alg) {
    case JwsAlgorithm::HS256:
    case JwsAlgorithm::RS256:
    case JwsAlgorithm::PS256:
    case JwsAlgorithm::ES256:
      return sha256;
    case JwsAlgorithm::HS384:
    case JwsAlgorithm::RS384:
    case JwsAlgorithm::PS384:
    case JwsAlgorithm::ES384:
      return sha384;
    case JwsAlgorithm::HS512:
    case JwsAlgorithm::RS512:
    case JwsAlgorithm::PS512:
      return sha512;
    case JwsAlgorithm::EdDSA:
      return nullptr;
  }
  return nullptr;
}

bool type_serves(VerifyingKey::Type type, JwsAlgorithm alg) noexcept {
  using T = VerifyingKey::Type;
  switch (alg) {
    case JwsAlgorithm::HS256:
    case JwsAlgorithm::HS384:
    case JwsAlgorithm::HS512:
      return type == T::Symmetric;
    case JwsAlgorithm::RS256:
    case JwsAlgorithm::RS384:
    case JwsAlgorithm::RS512:
    case JwsAlgorithm::PS256:
    case JwsAlgorithm::PS384:
    case JwsAlgorithm::PS512:
      return type == T::Rsa;
    case JwsAlgorithm::ES256:
      return type == T::P256;
    case JwsAlgorithm::ES384:
      return type == T::P384;
    case JwsAlgorithm::EdDSA:
      return type == T::Ed25519;
  }
  return false;
}

using PkeyPtr = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;
using BnPtr = std::unique_ptr<BIGNUM, decltype(&BN_free)>;

// --- header ---------------------------------------------------------------------------------

// An optional string member; a member of another type is an error.
Status take_string(const json::JsonObject& object, std::string_view name,
                   std::optional<std::string>& out) {
  auto it = object.find(name);
  if (it == object.end()) return {};
  std::optional<std::string_view> s = it->second.as_string();
  if (!s)
    return jwt_fail(JwtError::Malformed,
                    fmt::format("invalid token: header member \"{}\" is not a string", name));
  out = *s;
  return {};
}

Result<JwtHeader> read_header(std::string_view text) {
  auto value = json::parse_json_value(text);
  if (!value) {
    return jwt_fail(JwtError::Malformed,
                    "invalid token: header is not JSON: " + value.error().message());
  }
  const json::JsonObject* object = value->as_object();
  if (!object) return jwt_fail(JwtError::Malformed, "invalid token: header is not a JSON object");
  JwtHeader header;
  auto alg = object->find("alg");
  if (alg == object->end())
    return jwt_fail(JwtError::Malformed, "invalid token: header has no \"alg\"");
  std::optional<std::string_view> alg_name = alg->second.as_string();
  if (!alg_name)
    return jwt_fail(JwtError::Malformed, "invalid token: header member \"alg\" is not a string");
  auto known = jws_algorithm_from_name(*alg_name);
  if (!known)
    return jwt_fail(JwtError::InvalidAlgorithm,
                    "invalid algorithm: the token's algorithm is not accepted");
  header.alg = *known;
  for (auto [name, member] : {std::pair{"typ", &header.typ},
                              {"cty", &header.cty},
                              {"jku", &header.jku},
                              {"kid", &header.kid},
                              {"x5u", &header.x5u},
                              {"x5t", &header.x5t},
                              {"x5t#S256", &header.x5t_s256}}) {
    if (auto ok = take_string(*object, name, *member); !ok) return pass_error(ok);
  }
  if (auto jwk = object->find("jwk"); jwk != object->end()) {
    if (!jwk->second.as_object()) {
      return jwt_fail(JwtError::Malformed, "invalid token: header member \"jwk\" is not an object");
    }
    header.jwk = jwk->second;
  }
  if (auto x5c = object->find("x5c"); x5c != object->end()) {
    const json::JsonArray* array = x5c->second.as_array();
    if (!array)
      return jwt_fail(JwtError::Malformed, "invalid token: header member \"x5c\" is not an array");
    std::vector<std::string> chain;
    for (const auto& element : *array) {
      std::optional<std::string_view> s = element.as_string();
      if (!s)
        return jwt_fail(JwtError::Malformed,
                        "invalid token: header member \"x5c\" holds a non-string");
      chain.emplace_back(*s);
    }
    header.x5c = std::move(chain);
  }
  return header;
}

// --- keys -----------------------------------------------------------------------------------

Result<std::string> jwk_bytes(const json::JsonObject& jwk, std::string_view name) {
  auto it = jwk.find(name);
  std::optional<std::string_view> text = it == jwk.end() ? std::nullopt : it->second.as_string();
  if (!text)
    return jwt_fail(JwtError::InvalidKey,
                    fmt::format("invalid key: member \"{}\" is missing or not a string", name));
  auto bytes = decode_base64url_unpadded(*text);
  if (!bytes)
    return jwt_fail(JwtError::InvalidKey,
                    fmt::format("invalid key: member \"{}\" is not base64url", name));
  return std::move(*bytes);
}

Result<PkeyPtr> pkey_from_params(const char* type, OSSL_PARAM_BLD* bld) {
  OSSL_PARAM* params = OSSL_PARAM_BLD_to_param(bld);
  PkeyPtr pkey(nullptr, EVP_PKEY_free);
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_name(nullptr, type, nullptr);
  EVP_PKEY* raw = nullptr;
  bool ok = params && ctx && EVP_PKEY_fromdata_init(ctx) == 1 &&
            EVP_PKEY_fromdata(ctx, &raw, EVP_PKEY_PUBLIC_KEY, params) == 1;
  pkey.reset(raw);
  EVP_PKEY_CTX_free(ctx);
  OSSL_PARAM_free(params);
  if (!ok || !pkey)
    return jwt_fail(JwtError::InvalidKey,
                    fmt::format("invalid key: OpenSSL refused the {} key", type));
  return pkey;
}

Result<PkeyPtr> rsa_key(const json::JsonObject& jwk) {
  auto n = jwk_bytes(jwk, "n");
  if (!n) return pass_error(n);
  auto e = jwk_bytes(jwk, "e");
  if (!e) return pass_error(e);
  if (n->empty() || e->empty())
    return jwt_fail(JwtError::InvalidKey, "invalid key: empty RSA parameter");
  BnPtr bn_n(BN_bin2bn(reinterpret_cast<const unsigned char*>(n->data()),
                       static_cast<int>(n->size()), nullptr),
             BN_free);
  BnPtr bn_e(BN_bin2bn(reinterpret_cast<const unsigned char*>(e->data()),
                       static_cast<int>(e->size()), nullptr),
             BN_free);
  std::unique_ptr<OSSL_PARAM_BLD, decltype(&OSSL_PARAM_BLD_free)> bld(OSSL_PARAM_BLD_new(),
                                                                      OSSL_PARAM_BLD_free);
  if (!bn_n || !bn_e || !bld ||
      !OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_N, bn_n.get()) ||
      !OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_E, bn_e.get())) {
    return jwt_fail(JwtError::InvalidKey, "invalid key: RSA parameters");
  }
  // An even or one-valued exponent, or a tiny modulus, is no RSA key.
  if (!BN_is_odd(bn_e.get()) || BN_is_one(bn_e.get()) || BN_num_bits(bn_n.get()) < 512) {
    return jwt_fail(JwtError::InvalidKey, "invalid key: RSA parameters");
  }
  return pkey_from_params("RSA", bld.get());
}

Result<PkeyPtr> ec_key(const json::JsonObject& jwk, VerifyingKey::Type type) {
  size_t size = type == VerifyingKey::Type::P256 ? 32 : 48;
  auto x = jwk_bytes(jwk, "x");
  if (!x) return pass_error(x);
  auto y = jwk_bytes(jwk, "y");
  if (!y) return pass_error(y);
  if (x->size() != size || y->size() != size) {
    return jwt_fail(JwtError::InvalidKey, "invalid key: EC coordinates of the wrong length");
  }
  std::string point = "\x04" + *x + *y;
  std::unique_ptr<OSSL_PARAM_BLD, decltype(&OSSL_PARAM_BLD_free)> bld(OSSL_PARAM_BLD_new(),
                                                                      OSSL_PARAM_BLD_free);
  const char* group = type == VerifyingKey::Type::P256 ? "prime256v1" : "secp384r1";
  if (!bld || !OSSL_PARAM_BLD_push_utf8_string(bld.get(), OSSL_PKEY_PARAM_GROUP_NAME, group, 0) ||
      !OSSL_PARAM_BLD_push_octet_string(bld.get(), OSSL_PKEY_PARAM_PUB_KEY, point.data(),
                                        point.size())) {
    return jwt_fail(JwtError::InvalidKey, "invalid key: EC parameters");
  }
  auto pkey = pkey_from_params("EC", bld.get());
  if (!pkey) return pkey;
  // The point must lie on the curve.
  EVP_PKEY_CTX* check = EVP_PKEY_CTX_new_from_pkey(nullptr, pkey->get(), nullptr);
  bool on_curve = check && EVP_PKEY_public_check(check) == 1;
  EVP_PKEY_CTX_free(check);
  if (!on_curve) return jwt_fail(JwtError::InvalidKey, "invalid key: EC point not on the curve");
  return pkey;
}

Result<PkeyPtr> ed25519_key(const json::JsonObject& jwk) {
  auto x = jwk_bytes(jwk, "x");
  if (!x) return pass_error(x);
  if (x->size() != 32)
    return jwt_fail(JwtError::InvalidKey, "invalid key: Ed25519 key of the wrong length");
  PkeyPtr pkey(
      EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr,
                                  reinterpret_cast<const unsigned char*>(x->data()), x->size()),
      EVP_PKEY_free);
  if (!pkey) return jwt_fail(JwtError::InvalidKey, "invalid key: OpenSSL refused the Ed25519 key");
  return pkey;
}

std::optional<std::string_view> jwk_text(const json::JsonObject& jwk, std::string_view name) {
  auto it = jwk.find(name);
  return it == jwk.end() ? std::nullopt : it->second.as_string();
}

// The raw r||s of a JWS ECDSA signature as the DER form OpenSSL verifies.
std::optional<std::string> ecdsa_der(std::string_view raw, size_t half) {
  if (raw.size() != 2 * half) return std::nullopt;
  const auto* bytes = reinterpret_cast<const unsigned char*>(raw.data());
  ECDSA_SIG* sig = ECDSA_SIG_new();
  BIGNUM* r = BN_bin2bn(bytes, static_cast<int>(half), nullptr);
  BIGNUM* s = BN_bin2bn(bytes + half, static_cast<int>(half), nullptr);
  if (!sig || !r || !s || ECDSA_SIG_set0(sig, r, s) != 1) {
    BN_free(r);
    BN_free(s);
    ECDSA_SIG_free(sig);
    return std::nullopt;
  }
  unsigned char* der = nullptr;
  int len = i2d_ECDSA_SIG(sig, &der);
  ECDSA_SIG_free(sig);
  if (len <= 0) return std::nullopt;
  std::string out(reinterpret_cast<char*>(der), static_cast<size_t>(len));
  OPENSSL_free(der);
  return out;
}

}  // namespace

struct VerifyingKey::Material {
  EVP_PKEY* pkey = nullptr;
  std::string secret;  // symmetric keys only

  Material() = default;
  Material(const Material&) = delete;
  Material& operator=(const Material&) = delete;
  ~Material() {
    EVP_PKEY_free(pkey);
    if (!secret.empty()) OPENSSL_cleanse(secret.data(), secret.size());
  }
};

std::optional<JwsAlgorithm> jws_algorithm_from_name(std::string_view name) noexcept {
  for (const auto& a : kAlgorithms) {
    if (a.name == name) return a.alg;
  }
  return std::nullopt;
}

std::string_view jws_algorithm_name(JwsAlgorithm algorithm) noexcept {
  return kAlgorithms[static_cast<size_t>(algorithm)].name;
}

Result<DecodedJws> decode_jws(std::string_view token) {
  size_t first = token.find('.');
  size_t second = first == std::string_view::npos ? first : token.find('.', first + 1);
  if (second == std::string_view::npos || token.find('.', second + 1) != std::string_view::npos) {
    return jwt_fail(JwtError::Malformed, "invalid token: a JWS has three segments");
  }
  auto header_text = decode_base64url_unpadded(token.substr(0, first));
  auto payload = decode_base64url_unpadded(token.substr(first + 1, second - first - 1));
  auto signature = decode_base64url_unpadded(token.substr(second + 1));
  if (!header_text || !payload || !signature) {
    return jwt_fail(JwtError::Malformed, "invalid token: a segment is not base64url");
  }
  auto header = read_header(*header_text);
  if (!header) return pass_error(header);
  return DecodedJws{std::move(*header), std::move(*payload), std::move(*signature), second};
}

Result<VerifyingKey> VerifyingKey::from_jwk(const json::JsonValue& value) {
  const json::JsonObject* jwk = value.as_object();
  if (!jwk) return jwt_fail(JwtError::InvalidKey, "invalid key: a JWK is a JSON object");
  VerifyingKey key;
  if (auto it = jwk->find("kid"); it != jwk->end()) {
    std::optional<std::string_view> kid = it->second.as_string();
    if (!kid) return jwt_fail(JwtError::InvalidKey, "invalid key: \"kid\" is not a string");
    key.kid_ = *kid;
  }
  if (auto it = jwk->find("use"); it != jwk->end()) {
    std::optional<std::string_view> use = it->second.as_string();
    if (!use || *use != "sig")
      return jwt_fail(JwtError::InvalidKey, "invalid key: not a signing key (\"use\")");
  }
  if (auto it = jwk->find("alg"); it != jwk->end()) {
    std::optional<std::string_view> alg = it->second.as_string();
    auto known = alg ? jws_algorithm_from_name(*alg) : std::nullopt;
    if (!known) return jwt_fail(JwtError::InvalidKey, "invalid key: unsupported \"alg\"");
    key.alg_ = *known;
  }
  std::optional<std::string_view> kty = jwk_text(*jwk, "kty");
  if (!kty)
    return jwt_fail(JwtError::InvalidKey, "invalid key: \"kty\" is missing or not a string");
  auto material = std::make_shared<Material>();
  Result<PkeyPtr> pkey = PkeyPtr(nullptr, EVP_PKEY_free);
  if (*kty == "RSA") {
    key.type_ = Type::Rsa;
    pkey = rsa_key(*jwk);
  } else if (*kty == "EC") {
    std::optional<std::string_view> crv = jwk_text(*jwk, "crv");
    if (crv && *crv == "P-256") {
      key.type_ = Type::P256;
    } else if (crv && *crv == "P-384") {
      key.type_ = Type::P384;
    } else {
      return jwt_fail(JwtError::InvalidKey, "invalid key: unsupported EC curve");
    }
    pkey = ec_key(*jwk, key.type_);
  } else if (*kty == "OKP") {
    std::optional<std::string_view> crv = jwk_text(*jwk, "crv");
    if (!crv || *crv != "Ed25519")
      return jwt_fail(JwtError::InvalidKey, "invalid key: unsupported OKP curve");
    key.type_ = Type::Ed25519;
    pkey = ed25519_key(*jwk);
  } else if (*kty == "oct") {
    key.type_ = Type::Symmetric;
    auto k = jwk_bytes(*jwk, "k");
    if (!k) return pass_error(k);
    if (k->empty()) return jwt_fail(JwtError::InvalidKey, "invalid key: empty symmetric key");
    material->secret = std::move(*k);
  } else {
    return jwt_fail(JwtError::InvalidKey, "invalid key: unsupported \"kty\"");
  }
  if (!pkey) return pass_error(pkey);
  material->pkey = pkey->release();
  if (key.alg_ && !type_serves(key.type_, *key.alg_)) {
    return jwt_fail(JwtError::InvalidKey, "invalid key: \"alg\" does not suit the key type");
  }
  key.material_ = std::move(material);
  return key;
}

bool VerifyingKey::serves(JwsAlgorithm algorithm) const noexcept {
  return type_serves(type_, algorithm) && (!alg_ || *alg_ == algorithm);
}

Status VerifyingKey::verify(JwsAlgorithm algorithm, std::string_view signing_input,
                            std::string_view signature) const {
  if (!serves(algorithm)) {
    return jwt_fail(JwtError::InvalidAlgorithm,
                    "invalid algorithm: the key does not serve the token's algorithm");
  }
  const EVP_MD* md = digest_of(algorithm);
  const auto* input = reinterpret_cast<const unsigned char*>(signing_input.data());
  if (type_ == Type::Symmetric) {
    unsigned char mac[EVP_MAX_MD_SIZE];
    unsigned int mac_size = 0;
    if (!HMAC(md, material_->secret.data(), static_cast<int>(material_->secret.size()), input,
              signing_input.size(), mac, &mac_size) ||
        mac_size != signature.size() || CRYPTO_memcmp(mac, signature.data(), mac_size) != 0) {
      OPENSSL_cleanse(mac, sizeof mac);
      return jwt_fail(JwtError::InvalidSignature, "invalid signature");
    }
    OPENSSL_cleanse(mac, sizeof mac);
    return {};
  }
  std::string der;
  std::string_view sig = signature;
  if (type_ == Type::P256 || type_ == Type::P384) {
    auto converted = ecdsa_der(signature, type_ == Type::P256 ? 32 : 48);
    if (!converted) return jwt_fail(JwtError::InvalidSignature, "invalid signature");
    der = std::move(*converted);
    sig = der;
  }
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  EVP_PKEY_CTX* pctx = nullptr;
  bool ok = ctx && EVP_DigestVerifyInit(ctx, &pctx, md, nullptr, material_->pkey) == 1;
  if (ok && algorithm >= JwsAlgorithm::PS256 && algorithm <= JwsAlgorithm::PS512) {
    ok = EVP_PKEY_CTX_set_rsa_padding(pctx, RSA_PKCS1_PSS_PADDING) == 1 &&
         EVP_PKEY_CTX_set_rsa_pss_saltlen(pctx, RSA_PSS_SALTLEN_DIGEST) == 1;
  }
  ok = ok && EVP_DigestVerify(ctx, reinterpret_cast<const unsigned char*>(sig.data()), sig.size(),
                              input, signing_input.size()) == 1;
  EVP_MD_CTX_free(ctx);
  if (!ok) return jwt_fail(JwtError::InvalidSignature, "invalid signature");
  return {};
}

Result<JwkSet> JwkSet::parse(std::string_view text) {
  auto document = json::parse_json_value(text);
  if (!document) return pass_error(document);
  return from_value(*document);
}

Result<JwkSet> JwkSet::from_value(const json::JsonValue& document) {
  const json::JsonObject* object = document.as_object();
  auto keys = object ? object->find("keys") : json::JsonObject::const_iterator{};
  if (!object || keys == object->end() || !keys->second.as_array()) {
    return fail("a JSON Web Key Set is an object with a \"keys\" array");
  }
  JwkSet set;
  for (const auto& jwk : *keys->second.as_array()) {
    auto key = VerifyingKey::from_jwk(jwk);
    if (key) {
      set.keys_.push_back(std::move(*key));
      continue;
    }
    std::optional<std::string> kid;
    if (const auto* o = jwk.as_object()) {
      if (std::optional<std::string_view> k = jwk_text(*o, "kid")) kid = *k;
    }
    kLog.warn("Skipping a JSON Web Key (kid={}): {}", kid.value_or("none"), key.error().message());
    set.skipped_.push_back(Skipped{std::move(kid), std::move(key.error())});
  }
  return set;
}

Result<const VerifyingKey*> JwkSet::find(std::string_view kid) const {
  for (const auto& key : keys_) {
    if (key.kid() && *key.kid() == kid) return &key;
  }
  for (const auto& skipped : skipped_) {
    if (skipped.kid && *skipped.kid == kid) return std::unexpected(skipped.error);
  }
  return fail(fmt::format("No key with kid={} found in JWKS", kid));
}

Result<VerifiedJws> verify_jws(std::string_view token, const VerifyingKey& key) {
  auto decoded = decode_jws(token);
  if (!decoded) return pass_error(decoded);
  auto ok = key.verify(decoded->header.alg, token.substr(0, decoded->signing_input_size),
                       decoded->signature);
  if (!ok) return pass_error(ok);
  return VerifiedJws{std::move(decoded->header), std::move(decoded->payload)};
}

}  // namespace kestro::controlplane
