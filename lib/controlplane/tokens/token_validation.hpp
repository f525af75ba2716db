#pragma once
// The checks a control-plane token passes before it is used, shared by the Agent Controller and
// the token-file sources: a key id, a trusted issuer, then the signature with the issuer's key of
// that id (the header's algorithm only), "exp" with 60 s leeway and, for file tokens, the audience.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "controlplane/tokens/cloud_access_token.hpp"
#include "controlplane/tokens/jws.hpp"
#include "controlplane/tokens/trusted_domains.hpp"

namespace kestro::controlplane {

// What the first checks learn of a token, before any key is fetched.
struct PrecheckedToken {
  JwtHeader header;
  Claims claims;
  std::string kid;
};

// Decodes the token unverified; fails with the decoder's error, "No kid in token", or
// "Issuer {} not found in trusted domains".
Result<PrecheckedToken> precheck_token(std::string_view token, const TrustedDomains& trusted);

// Verifies the token with the key of its kid in `jwks` and computes its expiry from `base` (whole
// seconds, also the "now" of the exp check) and `expires_in`. With an `audience`, "aud" must equal
// it: a mismatch is "invalid audience (expected audience: {})".
Result<ValidatedToken> verify_token(std::string_view token, PrecheckedToken prechecked,
                                    const JwkSet& jwks, const std::optional<std::string>& audience,
                                    int64_t base, int64_t expires_in);

}  // namespace kestro::controlplane
