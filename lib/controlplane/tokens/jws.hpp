#pragma once
// Compact JWS (RFC 7515) decoding and verification on OpenSSL, with keys built from JSON Web Keys
// (RFC 7517).
//
// The algorithm comes from the token's header, which whoever made the token wrote, so it is bound
// to the key's type: RSA keys verify only RS256/384/512 and PS256/384/512, P-256 keys only ES256,
// P-384 keys only ES384, Ed25519 keys only EdDSA and symmetric keys only HS256/384/512. "none" and
// every other name (case variants included) are refused. Segments are base64url without padding;
// "=" and bytes outside the alphabet are refused.
//
//   auto jwks = JwkSet::parse(text);                    // keys that cannot be built are skipped
//   auto key = jwks->find("kid-1");
//   auto jws = verify_jws(token, **key);                // header and payload text, or the error

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "json/value.hpp"

namespace kestro::controlplane {

enum class JwtError {
  Malformed = 1,     // not three segments, bad base64url, header or payload not JSON
  InvalidAlgorithm,  // "none", an unknown name, or a name the key's type does not serve
  InvalidKey,        // a JSON Web Key that does not describe a usable key
  InvalidSignature,
  MissingClaim,
  InvalidClaim,  // a registered claim of the wrong type
  Expired,
  InvalidAudience,
};
constexpr std::string_view error_domain(JwtError) { return "jwt"; }

enum class JwsAlgorithm : uint8_t {
  HS256,
  HS384,
  HS512,
  RS256,
  RS384,
  RS512,
  PS256,
  PS384,
  PS512,
  ES256,
  ES384,
  EdDSA,
};

// The algorithm of an exact, case-sensitive name; nothing for "none" and any other text.
std::optional<JwsAlgorithm> jws_algorithm_from_name(std::string_view name) noexcept;
std::string_view jws_algorithm_name(JwsAlgorithm algorithm) noexcept;

// The JOSE header: `alg` is required; the other standard members are kept when present.
struct JwtHeader {
  JwsAlgorithm alg = JwsAlgorithm::HS256;
  std::optional<std::string> typ;
  std::optional<std::string> cty;
  std::optional<std::string> jku;
  std::optional<json::JsonValue> jwk;
  std::optional<std::string> kid;
  std::optional<std::string> x5u;
  std::optional<std::vector<std::string>> x5c;
  std::optional<std::string> x5t;
  std::optional<std::string> x5t_s256;

  friend bool operator==(const JwtHeader&, const JwtHeader&) = default;
};

// A token split and decoded, nothing verified.
struct DecodedJws {
  JwtHeader header;
  std::string payload;            // the decoded payload bytes
  std::string signature;          // the decoded signature bytes
  size_t signing_input_size = 0;  // "<header>.<payload>": the token's first bytes
};

Result<DecodedJws> decode_jws(std::string_view token);

// Key material is held by OpenSSL or, for symmetric keys, in a buffer wiped on release. Copies
// share the key.
class VerifyingKey {
 public:
  enum class Type : uint8_t { Rsa, P256, P384, Ed25519, Symmetric };

  // Builds the key of one JWK object: "kty" RSA ("n", "e"), EC ("crv" P-256 or P-384, "x", "y"),
  // OKP ("crv" Ed25519, "x") or oct ("k"). A "use" other than "sig" and an unknown "alg" are
  // refused.
  static Result<VerifyingKey> from_jwk(const json::JsonValue& jwk);

  Type type() const noexcept { return type_; }
  const std::optional<std::string>& kid() const noexcept { return kid_; }
  // The algorithm the JWK names for itself, if any; the header must then name the same one.
  std::optional<JwsAlgorithm> alg() const noexcept { return alg_; }

  // Whether this key may verify `algorithm` (type binding and the JWK's own "alg").
  bool serves(JwsAlgorithm algorithm) const noexcept;

  // Checks `signature` over `signing_input` with `algorithm`; fails with InvalidAlgorithm when the
  // key does not serve it and InvalidSignature when the signature is wrong.
  Status verify(JwsAlgorithm algorithm, std::string_view signing_input,
                std::string_view signature) const;

  struct Material;

 private:
  VerifyingKey() = default;
  Type type_ = Type::Rsa;
  std::optional<std::string> kid_;
  std::optional<JwsAlgorithm> alg_;
  std::shared_ptr<const Material> material_;
};

// A JSON Web Key Set. Keys that cannot be built are skipped with a warning; a lookup that finds
// only such a key under the wanted id reports why it was skipped.
class JwkSet {
 public:
  // The document must be an object whose "keys" member is an array.
  static Result<JwkSet> parse(std::string_view text);
  static Result<JwkSet> from_value(const json::JsonValue& document);

  // The first usable key whose "kid" equals `kid`. Fails with "No key with kid={} found in JWKS"
  // when there is none, or with the build error of a skipped key of that id.
  Result<const VerifyingKey*> find(std::string_view kid) const;

  const std::vector<VerifyingKey>& keys() const noexcept { return keys_; }

 private:
  struct Skipped {
    std::optional<std::string> kid;
    Error error;
  };
  std::vector<VerifyingKey> keys_;
  std::vector<Skipped> skipped_;
};

struct VerifiedJws {
  JwtHeader header;
  std::string payload;
};

// Decodes `token` and checks its signature with `key`, using exactly the header's algorithm.
Result<VerifiedJws> verify_jws(std::string_view token, const VerifyingKey& key);

}  // namespace kestro::controlplane
