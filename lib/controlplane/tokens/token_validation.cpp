#include "controlplane/tokens/token_validation.hpp"

#include <fmt/format.h>

#include "controlplane/tokens/jwt_claims.hpp"

namespace kestro::controlplane {

Result<PrecheckedToken> precheck_token(std::string_view token, const TrustedDomains& trusted) {
  auto decoded = decode_claims_unverified(token);
  if (!decoded) return pass_error(decoded);
  if (!decoded->first.kid) return fail("No kid in token");
  if (!is_trusted_issuer(trusted, decoded->second.iss)) {
    return std::unexpected(untrusted_issuer_error(decoded->second.iss));
  }
  std::string kid = *decoded->first.kid;
  return PrecheckedToken{std::move(decoded->first), std::move(decoded->second), std::move(kid)};
}

Result<ValidatedToken> verify_token(std::string_view token, PrecheckedToken prechecked,
                                    const JwkSet& jwks, const std::optional<std::string>& audience,
                                    int64_t base, int64_t expires_in) {
  auto key = jwks.find(prechecked.kid);
  if (!key) return pass_error(key);
  auto jws = verify_jws(token, **key);
  if (!jws) return pass_error(jws);
  JwtClaimChecks checks;
  checks.audience = audience;
  if (auto ok = check_registered_claims(jws->payload, base, checks); !ok) {
    if (ok.error().is(JwtError::InvalidAudience)) {
      return std::unexpected(
          Error(JwtError::InvalidAudience,
                fmt::format("{} (expected audience: {})", ok.error().message(), *audience)));
    }
    return pass_error(ok);
  }
  auto claims = Claims::deserialize(jws->payload);
  if (!claims) return pass_error(claims);
  auto expires_at = compute_expires_at(base, claims->exp, expires_in);
  if (!expires_at) return pass_error(expires_at);
  return ValidatedToken{std::move(jws->header), std::move(*claims), *expires_at,
                        std::string(token)};
}

}  // namespace kestro::controlplane
