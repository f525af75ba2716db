#include "controlplane/tokens/jwt_claims.hpp"

#include "controlplane/tokens/jws.hpp"
#include "json/value.hpp"

namespace kestro::controlplane {
namespace {

std::unexpected<Error> claim_fail(JwtError code, std::string message) {
  return std::unexpected<Error>(Error(code, std::move(message)));
}

}  // namespace

Status check_registered_claims(std::string_view payload, int64_t now_secs,
                               const JwtClaimChecks& checks) {
  auto value = json::parse_json_value(payload);
  if (!value) {
    return claim_fail(JwtError::Malformed,
                      "invalid token: payload is not JSON: " + value.error().message());
  }
  const json::JsonObject* claims = value->as_object();
  if (!claims)
    return claim_fail(JwtError::Malformed, "invalid token: payload is not a JSON object");

  auto exp = claims->find("exp");
  if (exp == claims->end() || exp->second.is_null()) {
    return claim_fail(JwtError::MissingClaim, "missing required claim: exp");
  }
  std::optional<json::JsonNumber> number = exp->second.as_number();
  std::optional<int64_t> exp_secs = number ? number->as_i64() : std::nullopt;
  if (!exp_secs) return claim_fail(JwtError::InvalidClaim, "invalid claim: exp is not an integer");
  // Valid while now <= exp + leeway, without overflow at either end.
  if (checks.check_exp &&
      static_cast<__int128>(now_secs) > static_cast<__int128>(*exp_secs) + checks.leeway_secs) {
    return claim_fail(JwtError::Expired, "token has expired");
  }

  if (checks.audience) {
    auto aud = claims->find("aud");
    if (aud == claims->end() || aud->second.is_null()) {
      return claim_fail(JwtError::MissingClaim, "missing required claim: aud");
    }
    std::optional<std::string_view> text = aud->second.as_string();
    if (!text || *text != *checks.audience) {
      return claim_fail(JwtError::InvalidAudience, "invalid audience");
    }
  }
  return {};
}

}  // namespace kestro::controlplane
