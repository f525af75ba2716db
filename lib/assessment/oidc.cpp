// Identity-token entries of the agent report.

#include "base/base64.hpp"
#include "json/value.hpp"
#include "assessment/model.hpp"

namespace kestro::assessment {
namespace {

// The signing algorithms a JWT header may name; "none" is not one of them.
bool is_signing_algorithm(std::string_view alg) {
  static constexpr std::string_view kAlgorithms[] = {"HS256", "HS384", "HS512", "RS256",
                                                     "RS384", "RS512", "ES256", "ES384",
                                                     "PS256", "PS384", "PS512", "EdDSA"};
  for (std::string_view known : kAlgorithms) {
    if (alg == known) return true;
  }
  return false;
}

// The claims of a compact JWT, read without verifying anything: three dot-separated parts, a
// header that is a JSON object naming a signing algorithm, claims that are a JSON object holding
// `exp` as a whole number. The signature part is not looked at.
std::optional<json::JsonObject> unverified_claims(std::string_view token) {
  size_t first = token.find('.');
  if (first == std::string_view::npos) return std::nullopt;
  size_t second = token.find('.', first + 1);
  if (second == std::string_view::npos || token.find('.', second + 1) != std::string_view::npos)
    return std::nullopt;

  auto read_part = [](std::string_view part) -> std::optional<json::JsonObject> {
    auto bytes = decode_base64url_unpadded(part);
    if (!bytes) return std::nullopt;
    auto value = json::parse_json_value(*bytes);
    if (!value || !value->as_object()) return std::nullopt;
    return std::move(*value->as_object());
  };
  auto header = read_part(token.substr(0, first));
  if (!header) return std::nullopt;
  auto alg = header->find("alg");
  if (alg == header->end() || !alg->second.as_string() ||
      !is_signing_algorithm(*alg->second.as_string()))
    return std::nullopt;

  auto claims = read_part(token.substr(first + 1, second - first - 1));
  if (!claims) return std::nullopt;
  auto exp = claims->find("exp");
  if (exp == claims->end() || !exp->second.as_number() || !exp->second.as_number()->as_u64())
    return std::nullopt;
  return claims;
}

std::optional<std::string> string_claim(const json::JsonObject& claims, std::string_view name) {
  auto it = claims.find(name);
  if (it == claims.end() || !it->second.as_string()) return std::nullopt;
  return std::string(*it->second.as_string());
}

std::optional<OidcTokenWorkloadAssessment> of_kind(const std::optional<TrustedOidcToken>& token,
                                                   TrustedOidcTokenKind kind) {
  if (!token || token->kind != kind) return std::nullopt;
  return OidcTokenWorkloadAssessment::from_token(*token);
}

}  // namespace

OidcTokenWorkloadAssessment OidcTokenWorkloadAssessment::from_token(const TrustedOidcToken& token) {
  OidcTokenWorkloadAssessment out;
  out.identity_token = token.token_text;
  auto claims = unverified_claims(token.token_text);
  if (!claims) return out;
  out.iss = string_claim(*claims, "iss");
  out.sub = string_claim(*claims, "sub");
  if (auto aud = claims->find("aud"); aud != claims->end()) {
    if (std::optional<std::string_view> text = aud->second.as_string()) {
      out.aud = *text;
    } else if (const auto* list = aud->second.as_array();
               list && !list->empty() && list->front().as_string()) {
      out.aud = *list->front().as_string();
    }
  }
  return out;
}

OidcTokenWorkloadAssessment OidcTokenWorkloadAssessment::without_identity_token() const {
  OidcTokenWorkloadAssessment out = *this;
  out.identity_token.clear();
  return out;
}

std::optional<OidcTokenWorkloadAssessment> gcp_oidc_token_assessment(
    const std::optional<TrustedOidcToken>& token) {
  return of_kind(token, TrustedOidcTokenKind::Gcp);
}
std::optional<OidcTokenWorkloadAssessment> github_oidc_token_assessment(
    const std::optional<TrustedOidcToken>& token) {
  return of_kind(token, TrustedOidcTokenKind::Github);
}
std::optional<OidcTokenWorkloadAssessment> gitlab_oidc_token_assessment(
    const std::optional<TrustedOidcToken>& token) {
  return of_kind(token, TrustedOidcTokenKind::Gitlab);
}
std::optional<OidcTokenWorkloadAssessment> terraform_oidc_token_assessment(
    const std::optional<TrustedOidcToken>& token) {
  return of_kind(token, TrustedOidcTokenKind::Terraform);
}
std::optional<OidcTokenWorkloadAssessment> generic_oidc_token_assessment(
    const std::optional<TrustedOidcToken>& token) {
  return of_kind(token, TrustedOidcTokenKind::Oidc);
}

}  // namespace kestro::assessment
