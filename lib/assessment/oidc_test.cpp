#include <gtest/gtest.h>

#include "assessment/model.hpp"

namespace kestro::assessment {
namespace {

std::string base64url(std::string_view bytes) {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    uint32_t v = uint32_t(uint8_t(bytes[i])) << 16 | uint32_t(uint8_t(bytes[i + 1])) << 8 |
                 uint8_t(bytes[i + 2]);
    for (int s = 18; s >= 0; s -= 6) out.push_back(kAlphabet[v >> s & 63]);
  }
  if (bytes.size() - i == 1) {
    uint32_t v = uint32_t(uint8_t(bytes[i])) << 16;
    out += {kAlphabet[v >> 18 & 63], kAlphabet[v >> 12 & 63]};
  } else if (bytes.size() - i == 2) {
    uint32_t v = uint32_t(uint8_t(bytes[i])) << 16 | uint32_t(uint8_t(bytes[i + 1])) << 8;
    out += {kAlphabet[v >> 18 & 63], kAlphabet[v >> 12 & 63], kAlphabet[v >> 6 & 63]};
  }
  return out;
}

std::string jwt(std::string_view claims,
                std::string_view header = R"({"alg":"RS256","typ":"JWT"})") {
  return base64url(header) + "." + base64url(claims) + ".c2lnbmF0dXJl";
}

struct Claims {
  std::optional<std::string> iss, aud, sub;
};

TEST(OidcTokenAssessment, ClaimsAreReadWithoutVerification) {
  struct Case {
    std::string name;
    std::string token;
    Claims expected;
  };
  const std::string full = R"({"iss":"https://token.actions.example","sub":"repo:o/r","exp":1,)";
  std::vector<Case> cases = {
      {"aud as a string",
       jwt(full + R"("aud":"sts"})"),
       {"https://token.actions.example", "sts", "repo:o/r"}},
      {"aud as an array of two strings gives the first",
       jwt(full + R"("aud":["a","b"]})"),
       {"https://token.actions.example", "a", "repo:o/r"}},
      {"aud as an empty array",
       jwt(full + R"("aud":[]})"),
       {"https://token.actions.example", {}, "repo:o/r"}},
      {"aud as a number",
       jwt(full + R"("aud":5})"),
       {"https://token.actions.example", {}, "repo:o/r"}},
      {"aud array starting with a number",
       jwt(full + R"("aud":[1,"b"]})"),
       {"https://token.actions.example", {}, "repo:o/r"}},
      {"claims that are not strings are absent",
       jwt(R"({"iss":1,"sub":null,"aud":"x","exp":9})"),
       {{}, "x", {}}},
      {"expired and not yet valid are both accepted, under any signing algorithm",
       jwt(R"({"iss":"i","exp":0,"nbf":99999999999})", R"({"alg":"ES384"})"),
       {"i", {}, {}}},
      {"EdDSA", jwt(R"({"iss":"i","exp":1})", R"({"alg":"EdDSA"})"), {"i", {}, {}}},
      {"alg none is not a JWT header", jwt(R"({"iss":"i","exp":1})", R"({"alg":"none"})"), {}},
      {"an unknown algorithm", jwt(R"({"iss":"i","exp":1})", R"({"alg":"XS256"})"), {}},
      {"an algorithm in the wrong case", jwt(R"({"iss":"i","exp":1})", R"({"alg":"rs256"})"), {}},
      {"alg not a string", jwt(R"({"iss":"i","exp":1})", R"({"alg":256})"), {}},
      {"a signature part that is not base64 is not looked at",
       base64url(R"({"alg":"HS256"})") + "." + base64url(R"({"iss":"i","exp":1})") + ".!!",
       {"i", {}, {}}},
      {"no exp", jwt(R"({"iss":"i","aud":"a","sub":"s"})"), {}},
      {"exp with a fraction", jwt(R"({"iss":"i","exp":1.5})"), {}},
      {"exp as a string", jwt(R"({"iss":"i","exp":"1"})"), {}},
      {"negative exp", jwt(R"({"iss":"i","exp":-1})"), {}},
      {"claims not an object", jwt(R"(["iss"])"), {}},
      {"claims not JSON", jwt(R"({"iss":)"), {}},
      {"header without alg", jwt(R"({"iss":"i","exp":1})", R"({"typ":"JWT"})"), {}},
      {"header not an object", jwt(R"({"iss":"i","exp":1})", R"("RS256")"), {}},
      {"two parts",
       base64url(R"({"alg":"RS256"})") + "." + base64url(R"({"iss":"i","exp":1})"),
       {}},
      {"four parts", jwt(R"({"iss":"i","exp":1})") + ".x", {}},
      {"padded base64",
       base64url(R"({"alg":"RS256"})") + "." + base64url(R"({"iss":"i","exp":1})") + "==.c2ln",
       {}},
      {"standard alphabet", base64url(R"({"alg":"RS256"})") + ".eyJ+.c2ln", {}},
      {"empty token", "", {}},
      {"not a JWT at all", "opaque-token", {}},
  };
  for (const auto& c : cases) {
    auto a = OidcTokenWorkloadAssessment::from_token({TrustedOidcTokenKind::Oidc, c.token});
    EXPECT_EQ(a.identity_token, c.token) << c.name;
    EXPECT_EQ(a.iss, c.expected.iss) << c.name;
    EXPECT_EQ(a.aud, c.expected.aud) << c.name;
    EXPECT_EQ(a.sub, c.expected.sub) << c.name;
  }
}

TEST(OidcTokenAssessment, WithoutIdentityTokenKeepsClaims) {
  auto a = OidcTokenWorkloadAssessment::from_token(
      {TrustedOidcTokenKind::Gcp, jwt(R"({"iss":"i","aud":"a","sub":"s","exp":1})")});
  EXPECT_EQ(a.without_identity_token(), (OidcTokenWorkloadAssessment{"", "i", "a", "s"}));
}

TEST(OidcTokenAssessment, EachKindFillsOnlyItsKey) {
  using Builder =
      std::optional<OidcTokenWorkloadAssessment> (*)(const std::optional<TrustedOidcToken>&);
  const Builder builders[] = {gcp_oidc_token_assessment, github_oidc_token_assessment,
                              gitlab_oidc_token_assessment, terraform_oidc_token_assessment,
                              generic_oidc_token_assessment};
  for (int kind = 0; kind < 5; ++kind) {
    TrustedOidcToken token{static_cast<TrustedOidcTokenKind>(kind), "t"};
    EXPECT_EQ(token.token(), "t");
    for (int b = 0; b < 5; ++b) {
      auto entry = builders[b](token);
      EXPECT_EQ(entry.has_value(), b == kind) << kind << " " << b;
      if (entry) {
        EXPECT_EQ(entry->identity_token, "t");
      }
    }
  }
  for (auto builder : builders) EXPECT_FALSE(builder(std::nullopt));

  // A Terraform token in the agent report: only `terraform` is set.
  Assessments pair;
  std::optional<TrustedOidcToken> terraform{{TrustedOidcTokenKind::Terraform, "tfc"}};
  AgentAssessment& a = pair.agent_assessment;
  a.gcp = gcp_oidc_token_assessment(terraform);
  a.github = github_oidc_token_assessment(terraform);
  a.gitlab = gitlab_oidc_token_assessment(terraform);
  a.terraform = terraform_oidc_token_assessment(terraform);
  a.oidc = generic_oidc_token_assessment(terraform);
  EXPECT_NE(
      AgentAssessment::to_json_string(pair).find(
          R"("github":null,"gitlab":null,"gcp":null,"terraform":{"identityToken":"tfc"},"oidc":null)"),
      std::string::npos);
}

}  // namespace
}  // namespace kestro::assessment
