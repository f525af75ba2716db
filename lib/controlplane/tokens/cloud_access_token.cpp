#include "controlplane/tokens/cloud_access_token.hpp"

#include <limits>

#include <fmt/format.h>

#include "base/debug_text.hpp"
#include "controlplane/tokens/idp_token.hpp"
#include "controlplane/tokens/jwt_claims.hpp"

namespace kestro::controlplane {
namespace {

template <class C>
Result<std::pair<JwtHeader, C>> decode_unverified(std::string_view token) {
  auto jws = decode_jws(token);
  if (!jws) return pass_error(jws);
  JwtClaimChecks presence_only;
  presence_only.check_exp = false;
  if (auto ok = check_registered_claims(jws->payload, 0, presence_only); !ok) {
    return pass_error(ok);
  }
  auto claims = C::deserialize(jws->payload);
  if (!claims) return pass_error(claims);
  return std::pair<JwtHeader, C>(std::move(jws->header), std::move(*claims));
}

Result<KestroIdpAccessToken> idp_token(std::string_view token, SystemTime now, int64_t expires_in) {
  auto decoded = decode_idp_claims_unverified(token);
  if (!decoded) return pass_error(decoded);
  auto expires_at = compute_expires_at(unix_seconds(now), decoded->second.exp, expires_in);
  if (!expires_at) return pass_error(expires_at);
  return KestroIdpAccessToken{std::string(token), *expires_at, std::move(decoded->second)};
}

}  // namespace

Result<std::pair<JwtHeader, Claims>> decode_claims_unverified(std::string_view token) {
  return decode_unverified<Claims>(token);
}

Result<std::pair<JwtHeader, KestroIdpTokenClaims>> decode_idp_claims_unverified(
    std::string_view token) {
  return decode_unverified<KestroIdpTokenClaims>(token);
}

Result<KestroIdpAccessToken> KestroIdpAccessToken::parse(std::string_view token, SystemTime now) {
  // An expires_in beyond the accepted range leaves "exp" as the expiry.
  return idp_token(token, now, std::numeric_limits<int64_t>::max());
}

const std::string& CloudAccessToken::access_token() const noexcept {
  return std::visit([](const auto& t) -> const std::string& { return t.access_token; }, token_);
}

const std::string& CloudAccessToken::iss() const noexcept {
  return std::visit([](const auto& t) -> const std::string& { return t.claims.iss; }, token_);
}

UtcSeconds CloudAccessToken::expires_at() const noexcept {
  return std::visit([](const auto& t) { return t.expires_at; }, token_);
}

bool CloudAccessToken::is_expiring(SystemTime now) const noexcept {
  return controlplane::is_expiring(expires_at(), now);
}

std::string debug_string(const CloudAccessToken& token) {
  std::string out =
      fmt::format("CloudAccessToken {{ kind: {}, iss: ",
                  token.from_agent_controller() ? "FromAgentController" : "FromKestroIdp");
  append_debug_quoted(out, token.iss());
  out += fmt::format(", expires_at: {}, access_token: <redacted> }}",
                     format_utc(token.expires_at().time_since_epoch().count()));
  return out;
}

}  // namespace kestro::controlplane
