#include "assessment/ci_tokens.hpp"

#include <openssl/crypto.h>

#include <array>

#include <fmt/format.h>

#include "base/base64.hpp"
#include "base/logging.hpp"
#include "base/unicode.hpp"
#include "http/headers.hpp"
#include "json/record.hpp"
#include "json/value.hpp"

namespace kestro::json {

template <>
struct JsonRecord<assessment::TerraformCloudOidcClaims> {
  using T = assessment::TerraformCloudOidcClaims;
  static constexpr std::string_view expecting = "struct TerraformCloudOidcClaims";
  static constexpr auto fields =
      std::make_tuple(required("aud", &T::aud), required("exp", &T::exp));
};

struct GithubOidcTokenResponse {
  std::string value;
};

template <>
struct JsonRecord<GithubOidcTokenResponse> {
  using T = GithubOidcTokenResponse;
  static constexpr std::string_view expecting = "struct GithubOidcTokenResponse";
  static constexpr auto fields = std::make_tuple(required("value", &T::value));
};

}  // namespace kestro::json

namespace kestro::assessment {
namespace {

constexpr log::Target kTerraformLog{"kestro_assessment::trusted_oidc_tokens::terraform_cloud"};

constexpr std::string_view kTerraformVariable = "TFC_WORKLOAD_IDENTITY_TOKEN";

// The algorithms a JWT header may name.
constexpr std::array<std::string_view, 12> kKnownAlgorithms = {"HS256", "HS384", "HS512", "ES256",
                                                               "ES384", "RS256", "RS384", "RS512",
                                                               "PS256", "PS384", "PS512", "EdDSA"};

// "TFC_WORKLOAD_IDENTITY_TOKEN" alone, or followed by "_" and at least one more character, none
// of them a line feed.
bool is_terraform_token_variable(std::string_view name) {
  if (!name.starts_with(kTerraformVariable)) return false;
  std::string_view rest = name.substr(kTerraformVariable.size());
  if (rest.empty()) return true;
  return rest.size() >= 2 && rest[0] == '_' && rest.find('\n') == std::string_view::npos;
}

int64_t unix_seconds(SystemTime now) {
  return std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
}

}  // namespace

Result<TrustedOidcToken> TrustedOidcToken::from_client_identity(types::ClientIdentity::Kind kind,
                                                                std::string token_text) {
  using Kind = types::ClientIdentity::Kind;
  TrustedOidcTokenKind token_kind{};
  switch (kind) {
    case Kind::Gcp:
      token_kind = TrustedOidcTokenKind::Gcp;
      break;
    case Kind::Gitlab:
      token_kind = TrustedOidcTokenKind::Gitlab;
      break;
    case Kind::Github:
      token_kind = TrustedOidcTokenKind::Github;
      break;
    case Kind::Terraform:
      token_kind = TrustedOidcTokenKind::Terraform;
      break;
    case Kind::Oidc:
      token_kind = TrustedOidcTokenKind::Oidc;
      break;
    case Kind::AwsMetadata:
    case Kind::AwsRole:
    case Kind::K8s:
      return fail(CiTokenError::Identity, "Trust Provider type does not use an ID token");
    case Kind::UserOidc:
    case Kind::UserSaml:
      return fail(CiTokenError::Identity,
                  "User identity client ID provided where a Trust Provider client ID was "
                  "expected.");
  }
  return TrustedOidcToken{token_kind, std::move(token_text)};
}

Gathered<TrustedOidcToken> FixedTrustedOidcToken::get_trusted_oidc_token() { co_return token_; }

Result<TerraformCloudOidcClaims> TerraformCloudOidcClaims::deserialize(std::string_view text) {
  auto read = json::read_json<TerraformCloudOidcClaims>(text);
  if (!read) return pass_error(read);
  return std::move(*read);
}

Result<TerraformCloudOidcClaims> decode_terraform_cloud_token(std::string_view token,
                                                              SystemTime now) {
  size_t first = token.find('.');
  size_t second = first == std::string_view::npos ? first : token.find('.', first + 1);
  if (second == std::string_view::npos || token.find('.', second + 1) != std::string_view::npos)
    return fail(CiTokenError::Decode, "the token is not a JWT of three parts");
  auto header_bytes = decode_base64url_unpadded(token.substr(0, first));
  if (!header_bytes) return fail(CiTokenError::Decode, "the token's header is not base64url");
  auto header = json::parse_json_value(*header_bytes);
  const json::JsonObject* fields = header ? header->as_object() : nullptr;
  if (!fields) return fail(CiTokenError::Decode, "the token's header is not a JSON object");
  auto alg = fields->find("alg");
  std::optional<std::string_view> name =
      alg == fields->end() ? std::nullopt : alg->second.as_string();
  if (!name ||
      std::find(kKnownAlgorithms.begin(), kKnownAlgorithms.end(), *name) == kKnownAlgorithms.end())
    return fail(CiTokenError::Decode, "the token's header names no known algorithm");

  auto payload = decode_base64url_unpadded(token.substr(first + 1, second - first - 1));
  if (!payload) return fail(CiTokenError::Decode, "the token's claims are not base64url");
  auto claims = TerraformCloudOidcClaims::deserialize(*payload);
  if (!claims)
    return fail(CiTokenError::Decode,
                fmt::format("the token's claims do not read: {}", claims.error().message()));
  if (claims->exp < 0) return fail(CiTokenError::Decode, "the token's expiry is negative");
  if (claims->exp < unix_seconds(now) - kTerraformTokenLeewaySecs)
    return fail(CiTokenError::Decode, "the token has expired");
  return claims;
}

Result<TrustedOidcToken> read_terraform_cloud_token(const EnvironmentMap& environment,
                                                    std::string_view required_audience,
                                                    SystemTime now) {
  std::string observed;
  for (const auto& [name, value] : environment) {
    if (!unicode::is_valid_utf8(name) || !unicode::is_valid_utf8(value)) continue;
    if (!is_terraform_token_variable(name)) continue;
    auto claims = decode_terraform_cloud_token(value, now);
    if (!claims) {
      kTerraformLog.warn("Could not decode the OIDC token stored in {}: {}", name,
                         claims.error().message());
      continue;
    }
    if (claims->aud == required_audience)
      return TrustedOidcToken{TrustedOidcTokenKind::Terraform, value};
    if (!observed.empty()) observed += ", ";
    observed += claims->aud;
  }
  return fail(CiTokenError::NoMatch,
              fmt::format("None of the Terraform Cloud environment variables contain an "
                          "Kestro-compatible OIDC token. Required audience is {} while the "
                          "observed audiences were: {}",
                          required_audience, observed));
}

GithubTokenRequest::~GithubTokenRequest() {
  if (!authorization.empty()) OPENSSL_cleanse(authorization.data(), authorization.size());
}

Result<GithubTokenRequest> read_github_actions_token_request(const EnvironmentMap& environment) {
  auto lookup = [&](std::string_view name) -> Result<std::string_view> {
    auto it = environment.find(name);
    if (it == environment.end() || !unicode::is_valid_utf8(it->second))
      return fail(CiTokenError::Environment,
                  fmt::format("Could not read environment variable: {}", name));
    return std::string_view(it->second);
  };
  auto url = lookup("ACTIONS_ID_TOKEN_REQUEST_URL");
  if (!url) return pass_error(url);
  auto token = lookup("ACTIONS_ID_TOKEN_REQUEST_TOKEN");
  if (!token) return pass_error(token);
  GithubTokenRequest request(std::string(*url), "Bearer ");
  request.authorization.append(*token);
  if (!http::is_field_value(request.authorization))
    return fail(CiTokenError::InvalidHeader, "failed to parse header value");
  return request;
}

Status add_authorization_header(const GithubTokenRequest& token_request,
                                http::ClientRequest& request) {
  return request.headers.append("Authorization", token_request.authorization, true);
}

Result<std::string> parse_github_token_response(std::string_view body) {
  auto read = json::read_json<json::GithubOidcTokenResponse>(body);
  if (!read)
    return fail(
        CiTokenError::Response,
        fmt::format("Unable to parse GitHub token response as JSON: {}", read.error().message()));
  return std::move(read->value);
}

}  // namespace kestro::assessment
