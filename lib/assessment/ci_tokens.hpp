#pragma once
// Identity tokens of CI systems and clouds for the trusted token of a gathering run: the token of
// a client identity's kind, a token record serving as its own source, the Terraform Cloud
// workload-identity token found among the environment variables, and the three steps of the
// GitHub Actions token exchange (the request from the job's environment, its `Authorization`
// header, the endpoint's answer). Tokens are read, never verified: the control plane checks them.
// No token, bearer credential or part of one reaches a log line or an error text.

#include <cstdint>
#include <string>
#include <string_view>

#include "assessment/env_collection.hpp"
#include "assessment/gatherers.hpp"
#include "assessment/model.hpp"
#include "base/clock.hpp"
#include "base/error.hpp"
#include "http/client.hpp"

namespace kestro::assessment {

enum class CiTokenError { Identity = 1, Decode, NoMatch, Environment, InvalidHeader, Response };
constexpr std::string_view error_domain(CiTokenError) { return "assessment.ci_tokens"; }

// A fixed token as a source: every call answers a copy of it at once.
class FixedTrustedOidcToken final : public TrustedOidcTokenProviding {
 public:
  explicit FixedTrustedOidcToken(TrustedOidcToken token) : token_(std::move(token)) {}
  Gathered<TrustedOidcToken> get_trusted_oidc_token() override;

 private:
  TrustedOidcToken token_;
};

// The claims of a Terraform Cloud workload-identity token that are checked.
struct TerraformCloudOidcClaims {
  std::string aud;  // text only: an array is a reading error
  int64_t exp = 0;
  static Result<TerraformCloudOidcClaims> deserialize(std::string_view text);
};

// A tolerance for clocks running apart: a token counts as expired only this long after `exp`.
inline constexpr int64_t kTerraformTokenLeewaySecs = 60;

// The claims of a compact JWT (signature not verified; a header naming a known algorithm), with
// `exp` from 0 up and not more than the leeway before `now`.
Result<TerraformCloudOidcClaims> decode_terraform_cloud_token(std::string_view token,
                                                              SystemTime now);

// The first variable, in name order, named "TFC_WORKLOAD_IDENTITY_TOKEN" or that name, "_" and a
// suffix, whose token decodes with `aud` equal to `required_audience`, as a Terraform token.
// Variables that do not decode are skipped with a warning under
// `kestro_assessment::trusted_oidc_tokens::terraform_cloud`; when none matches, the error names
// the required audience and the audiences seen.
Result<TrustedOidcToken> read_terraform_cloud_token(const EnvironmentMap& environment,
                                                    std::string_view required_audience,
                                                    SystemTime now);

// The GitHub Actions ID-token request: the endpoint as the job's environment names it and
// "Bearer <request token>". The credential is wiped when the record goes.
struct GithubTokenRequest {
  std::string url;
  std::string authorization;
  GithubTokenRequest() = default;
  GithubTokenRequest(std::string u, std::string a)
      : url(std::move(u)), authorization(std::move(a)) {}
  GithubTokenRequest(GithubTokenRequest&&) = default;
  GithubTokenRequest& operator=(GithubTokenRequest&&) = default;
  ~GithubTokenRequest();
};

// From ACTIONS_ID_TOKEN_REQUEST_URL and ACTIONS_ID_TOKEN_REQUEST_TOKEN (exact names, UTF-8).
Result<GithubTokenRequest> read_github_actions_token_request(const EnvironmentMap& environment);
// Adds `Authorization` with the record's value, marked sensitive.
Status add_authorization_header(const GithubTokenRequest& token_request,
                                http::ClientRequest& request);
// The `value` of the endpoint's answer {"value": "<token>"}.
Result<std::string> parse_github_token_response(std::string_view body);

}  // namespace kestro::assessment
