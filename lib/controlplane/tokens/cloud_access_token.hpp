#pragma once
// The control-plane access token as the token sources hand it around: either validated (its
// signature checked against the issuer's keys) or an identity-provider token decoded without
// validation. Copies are complete and independent (value types throughout).

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "base/clock.hpp"
#include "base/error.hpp"
#include "controlplane/tokens/jws.hpp"
#include "controlplane/payload/payload_tokens.hpp"
#include "controlplane/tokens/token_expiry.hpp"

namespace kestro::controlplane {

// A token from the Agent Controller or the token file, its signature verified.
struct ValidatedToken {
  JwtHeader header;
  Claims claims;
  UtcSeconds expires_at;
  std::string access_token;  // the raw JWT: a secret
  friend bool operator==(const ValidatedToken&, const ValidatedToken&) = default;
};

// A reply of the identity service's token endpoint (read by the identity-provider exchange).
// The identity provider's access token, decoded without checking its signature.
struct KestroIdpAccessToken {
  std::string access_token;  // a secret
  UtcSeconds expires_at;
  KestroIdpTokenClaims claims;
  friend bool operator==(const KestroIdpAccessToken&, const KestroIdpAccessToken&) = default;

  // Decodes `token` (header and claims, no signature check; "exp" required) and takes "exp" as
  // the expiry, whatever `now` is.
  static Result<KestroIdpAccessToken> parse(std::string_view token, SystemTime now);
};

class CloudAccessToken {
 public:
  using Variant = std::variant<ValidatedToken, KestroIdpAccessToken>;

  CloudAccessToken(ValidatedToken token) : token_(std::move(token)) {}
  CloudAccessToken(KestroIdpAccessToken token) : token_(std::move(token)) {}

  const Variant& variant() const noexcept { return token_; }
  bool from_agent_controller() const noexcept { return token_.index() == 0; }

  // The raw token text: sent as the bearer value, never logged.
  const std::string& access_token() const noexcept;
  const std::string& iss() const noexcept;
  UtcSeconds expires_at() const noexcept;
  // At or after expires_at minus 5 s.
  bool is_expiring(SystemTime now) const noexcept;

  friend bool operator==(const CloudAccessToken&, const CloudAccessToken&) = default;

 private:
  Variant token_;
};

// "CloudAccessToken { kind: FromKestroIdp, iss: \"...\", expires_at: ..., access_token: <redacted> }"
std::string debug_string(const CloudAccessToken& token);

// The header and claims of a control-plane token, nothing verified but the presence of "exp".
Result<std::pair<JwtHeader, Claims>> decode_claims_unverified(std::string_view token);
// The same for an identity-provider token.
Result<std::pair<JwtHeader, KestroIdpTokenClaims>> decode_idp_claims_unverified(
    std::string_view token);

}  // namespace kestro::controlplane
