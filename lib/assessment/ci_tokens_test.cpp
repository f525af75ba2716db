// CI identity tokens: the kinds of a client identity, a fixed token as a source, the Terraform
// Cloud scan of the environment with its leeway, and the GitHub Actions exchange against a
// loopback token endpoint.
#include "assessment/ci_tokens.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "assessment/metadata.hpp"
#include "base/base64.hpp"
#include "testing/log_capture.hpp"
#include "testing/metadata_stub.hpp"
#include "testing/run_awaitable.hpp"

namespace kestro::assessment {
namespace {

// A log line of `level` under `target` (with or without the task tag after it) holding `message`.
::testing::Matcher<std::string> LogLine(const std::string& level, const std::string& target,
                                        const std::string& message) {
  return ::testing::AllOf(::testing::HasSubstr(" " + level + " " + target + " "),
                          ::testing::HasSubstr("- " + message));
}

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using testing::run_awaitable;
using Kind = types::ClientIdentity::Kind;

const SystemTime kNow = SystemTime(std::chrono::seconds(1'800'000'000));

std::string jwt(std::string_view claims,
                std::string_view header = R"({"alg":"RS256","typ":"JWT"})") {
  return encode_base64url_unpadded(header) + "." + encode_base64url_unpadded(claims) +
         ".c2lnbmF0dXJlLW5ldmVyLWNoZWNrZWQ";
}
std::string terraform_token(std::string_view aud, int64_t exp_offset = 300) {
  return jwt(fmt::format(R"({{"aud":"{}","exp":{},"iss":"https://app.terraform.io","sub":"s"}})",
                         aud, 1'800'000'000 + exp_offset));
}

TEST(CiTokens, TheTokenOfAClientIdentityKind) {
  struct Case {
    Kind kind;
    std::optional<TrustedOidcTokenKind> token;
    std::string error;
  };
  const std::string trust = "Trust Provider type does not use an ID token";
  const std::string user =
      "User identity client ID provided where a Trust Provider client ID was expected.";
  const Case cases[] = {
      {Kind::Gcp, TrustedOidcTokenKind::Gcp, ""},
      {Kind::Gitlab, TrustedOidcTokenKind::Gitlab, ""},
      {Kind::Github, TrustedOidcTokenKind::Github, ""},
      {Kind::Terraform, TrustedOidcTokenKind::Terraform, ""},
      {Kind::Oidc, TrustedOidcTokenKind::Oidc, ""},
      {Kind::AwsMetadata, std::nullopt, trust},
      {Kind::AwsRole, std::nullopt, trust},
      {Kind::K8s, std::nullopt, trust},
      {Kind::UserOidc, std::nullopt, user},
      {Kind::UserSaml, std::nullopt, user},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(types::variant_name(c.kind));
    auto token = TrustedOidcToken::from_client_identity(c.kind, " tok\n");
    if (c.token) {
      ASSERT_TRUE(token);
      EXPECT_EQ(token->kind, *c.token);
      EXPECT_EQ(token->token(), " tok\n");
    } else {
      ASSERT_FALSE(token);
      EXPECT_EQ(format_error_chain(token.error()), c.error);
    }
  }

  FixedTrustedOidcToken source({TrustedOidcTokenKind::Gitlab, "abc"});
  auto first = run_awaitable(source.get_trusted_oidc_token());
  ASSERT_TRUE(first);
  first->token_text = "changed";
  auto second = run_awaitable(source.get_trusted_oidc_token());
  ASSERT_TRUE(second);
  EXPECT_EQ(second->token_text, "abc");
  EXPECT_EQ(second->kind, TrustedOidcTokenKind::Gitlab);
}

TEST(CiTokens, TerraformTokenDecodingAndItsLeeway) {
  struct Case {
    const char* name;
    std::string token;
    std::optional<std::string> aud;  // decoded, or nothing for a failure
  };
  const Case cases[] = {
      {"valid", terraform_token("kestro"), "kestro"},
      {"expired 30 s ago", terraform_token("kestro", -30), "kestro"},
      {"expired exactly 60 s ago", terraform_token("kestro", -60), "kestro"},
      {"expired 61 s ago", terraform_token("kestro", -61), std::nullopt},
      {"negative exp", jwt(R"({"aud":"a","exp":-1})"), std::nullopt},
      {"fractional exp", jwt(R"({"aud":"a","exp":1800000000.5})"), std::nullopt},
      {"exp beyond 64 bits", jwt(R"({"aud":"a","exp":99999999999999999999})"), std::nullopt},
      {"no exp", jwt(R"({"aud":"a"})"), std::nullopt},
      {"array aud", jwt(R"({"aud":["kestro"],"exp":1800000300})"), std::nullopt},
      {"duplicate aud", jwt(R"({"aud":"a","aud":"b","exp":1800000300})"), std::nullopt},
      {"unknown algorithm", jwt(R"({"aud":"a","exp":1800000300})", R"({"alg":"XX1"})"),
       std::nullopt},
      {"alg none", jwt(R"({"aud":"a","exp":1800000300})", R"({"alg":"none"})"), std::nullopt},
      {"HS256 with an unseen key", jwt(R"({"aud":"a","exp":1800000300})", R"({"alg":"HS256"})"),
       "a"},
      {"two parts", "eyJhbGciOiJSUzI1NiJ9.e30", std::nullopt},
      {"four parts", terraform_token("kestro") + ".x", std::nullopt},
      {"not base64", "!!.??.x", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto claims = decode_terraform_cloud_token(c.token, kNow);
    if (c.aud) {
      ASSERT_TRUE(claims) << format_error_chain(claims.error());
      EXPECT_EQ(claims->aud, *c.aud);
    } else {
      ASSERT_FALSE(claims);
      EXPECT_THAT(claims.error().message(), Not(HasSubstr(c.token)));
    }
  }
}

TEST(CiTokens, TheTerraformScanOfTheEnvironment) {
  const std::string none =
      "None of the Terraform Cloud environment variables contain an Kestro-compatible OIDC "
      "token. Required audience is kestro while the observed audiences were: ";
  struct Case {
    const char* name;
    EnvironmentMap environment;
    std::string found;  // the variable whose value is returned, or "" for the error
    std::string error;
    size_t warnings;
  };
  const Case cases[] = {
      {"nothing set", {{"PATH", "/bin"}}, "", none, 0},
      {"the bare name",
       {{"TFC_WORKLOAD_IDENTITY_TOKEN", terraform_token("kestro")}},
       "TFC_WORKLOAD_IDENTITY_TOKEN",
       "",
       0},
      {"a suffix",
       {{"TFC_WORKLOAD_IDENTITY_TOKEN_PROD", terraform_token("kestro")}},
       "TFC_WORKLOAD_IDENTITY_TOKEN_PROD",
       "",
       0},
      {"the bare name wins",
       {{"TFC_WORKLOAD_IDENTITY_TOKEN", terraform_token("kestro", 1)},
        {"TFC_WORKLOAD_IDENTITY_TOKEN_A", terraform_token("kestro", 2)}},
       "TFC_WORKLOAD_IDENTITY_TOKEN",
       "",
       0},
      {"names that do not match",
       {{"TFC_WORKLOAD_IDENTITY_TOKEN_", terraform_token("kestro")},
        {"tfc_workload_identity_token", terraform_token("kestro")},
        {"TFC_WORKLOAD_IDENTITY_TOKENS", terraform_token("kestro")},
        {"X_TFC_WORKLOAD_IDENTITY_TOKEN", terraform_token("kestro")},
        {"TFC_WORKLOAD_IDENTITY_TOKEN_A\nB", terraform_token("kestro")}},
       "",
       none,
       0},
      {"observed audiences in name order",
       {{"TFC_WORKLOAD_IDENTITY_TOKEN_B", terraform_token("b")},
        {"TFC_WORKLOAD_IDENTITY_TOKEN_A", terraform_token("a")},
        {"TFC_WORKLOAD_IDENTITY_TOKEN_C", terraform_token("Kestro")}},
       "",
       none + "a, b, Kestro",
       0},
      {"undecodable values are skipped with a warning",
       {{"TFC_WORKLOAD_IDENTITY_TOKEN_1", "not-a-token"},
        {"TFC_WORKLOAD_IDENTITY_TOKEN_2", terraform_token("kestro", -61)},
        {"TFC_WORKLOAD_IDENTITY_TOKEN_3", jwt(R"({"aud":["kestro"],"exp":1800000300})")},
        {"TFC_WORKLOAD_IDENTITY_TOKEN_4", terraform_token("other")}},
       "",
       none + "other",
       3},
      {"a value that is not UTF-8 is skipped silently",
       {{"TFC_WORKLOAD_IDENTITY_TOKEN", "\xff" + terraform_token("kestro")}},
       "",
       none,
       0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::LogCapture logs(log::LevelFilter::Warn);
    auto token = read_terraform_cloud_token(c.environment, "kestro", kNow);
    if (!c.found.empty()) {
      ASSERT_TRUE(token) << format_error_chain(token.error());
      EXPECT_EQ(token->kind, TrustedOidcTokenKind::Terraform);
      EXPECT_EQ(token->token_text, c.environment.at(c.found));
    } else {
      ASSERT_FALSE(token);
      EXPECT_EQ(format_error_chain(token.error()), c.error);
    }
    auto lines = logs.lines();
    EXPECT_EQ(lines.size(), c.warnings);
    for (const auto& line : lines) {
      EXPECT_THAT(line, LogLine("WARN", "kestro_assessment::trusted_oidc_tokens::terraform_cloud",
                                ""
                                "Could not decode the OIDC token stored in "
                                "TFC_WORKLOAD_IDENTITY_TOKEN_"));
      for (const auto& [name, value] : c.environment)
        if (value.size() > 8) {
          EXPECT_THAT(line, Not(HasSubstr(value))) << name;
        }
    }
  }
}

TEST(CiTokens, TheGithubRequestFromTheEnvironment) {
  EnvironmentMap both{{"ACTIONS_ID_TOKEN_REQUEST_URL", "https://x.example/t?api-version=2.0"},
                      {"ACTIONS_ID_TOKEN_REQUEST_TOKEN", "req-tok"}};
  auto request = read_github_actions_token_request(both);
  ASSERT_TRUE(request);
  EXPECT_EQ(request->url, "https://x.example/t?api-version=2.0");
  EXPECT_EQ(request->authorization, "Bearer req-tok");

  struct Case {
    EnvironmentMap environment;
    std::string error;
  };
  const std::string url_missing =
      "Could not read environment variable: ACTIONS_ID_TOKEN_REQUEST_URL";
  const Case cases[] = {
      {{{"ACTIONS_ID_TOKEN_REQUEST_TOKEN", "req-tok"}}, url_missing},
      {{{"ACTIONS_ID_TOKEN_REQUEST_URL", "\xff"}, {"ACTIONS_ID_TOKEN_REQUEST_TOKEN", "t"}},
       url_missing},
      {{{"actions_id_token_request_url", "u"}, {"ACTIONS_ID_TOKEN_REQUEST_TOKEN", "t"}},
       url_missing},
      {{{"ACTIONS_ID_TOKEN_REQUEST_URL", "u"}},
       "Could not read environment variable: ACTIONS_ID_TOKEN_REQUEST_TOKEN"},
      {{{"ACTIONS_ID_TOKEN_REQUEST_URL", "u"}, {"ACTIONS_ID_TOKEN_REQUEST_TOKEN", "tok\n"}},
       "failed to parse header value"},
      {{{"ACTIONS_ID_TOKEN_REQUEST_URL", "u"}, {"ACTIONS_ID_TOKEN_REQUEST_TOKEN", "t\x7f"}},
       "failed to parse header value"},
  };
  for (const Case& c : cases) {
    auto failed = read_github_actions_token_request(c.environment);
    ASSERT_FALSE(failed);
    EXPECT_EQ(format_error_chain(failed.error()), c.error);
  }
  EnvironmentMap tab_and_high{{"ACTIONS_ID_TOKEN_REQUEST_URL", "u"},
                              {"ACTIONS_ID_TOKEN_REQUEST_TOKEN", "a\tb\xc3\xa9"}};
  EXPECT_TRUE(read_github_actions_token_request(tab_and_high));
}

TEST(CiTokens, TheGithubAnswer) {
  struct Case {
    std::string body;
    std::optional<std::string> token;
    std::string error;  // after "Unable to parse GitHub token response as JSON: "
  };
  const Case cases[] = {
      {R"({"value":"eyJ.x.y"})", "eyJ.x.y", ""},
      {R"({"count":2,"value":"eyJ.x.y"} )"
       "\n",
       "eyJ.x.y", ""},
      {R"(["eyJ.x.y"])", "eyJ.x.y", ""},
      {"{}", std::nullopt, "missing field `value`"},
      {R"({"value":"a","value":"b"})", std::nullopt, "duplicate field `value`"},
      {R"({"value":5})", std::nullopt, "invalid type"},
      {R"({"value":"a"}x)", std::nullopt, "trailing"},
      {"not json", std::nullopt, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    auto token = parse_github_token_response(c.body);
    if (c.token) {
      ASSERT_TRUE(token) << format_error_chain(token.error());
      EXPECT_EQ(*token, *c.token);
    } else {
      ASSERT_FALSE(token);
      EXPECT_THAT(token.error().message(),
                  HasSubstr("Unable to parse GitHub token response as JSON: " + c.error));
    }
  }
}

TEST(CiTokens, TheGithubExchangeAgainstALoopbackEndpoint) {
  auto stub = testing::MetadataStub::start();
  stub->reply("GET", "/_apis/token?api-version=2.0&audience=kestro",
              {.header_lines = "Content-Type: application/json; charset=utf-8\r\n",
               .body = R"({"count":1,"value":"eyJhbGciOi.job.token"})"});
  EnvironmentMap environment{
      {"ACTIONS_ID_TOKEN_REQUEST_URL",
       "http://" + stub->host() + "/_apis/token?api-version=2.0&audience=kestro"},
      {"ACTIONS_ID_TOKEN_REQUEST_TOKEN", "runner-request-credential"}};
  auto token_request = read_github_actions_token_request(environment);
  ASSERT_TRUE(token_request);
  http::ClientRequest request;
  request.url = *url::Url::parse(token_request->url);
  ASSERT_TRUE(add_authorization_header(*token_request, request));
  const http::HeaderEntry* header = request.headers.find("authorization");
  ASSERT_NE(header, nullptr);
  EXPECT_TRUE(header->sensitive);

  auto client = MetadataClient::create(system_clocks());
  auto body = run_awaitable(client->send_and_read_text(std::move(request), 10'000, 65536));
  ASSERT_TRUE(body) << format_error_chain(body.error());
  auto token = parse_github_token_response(*body);
  ASSERT_TRUE(token);
  EXPECT_EQ(*token, "eyJhbGciOi.job.token");
  auto seen = stub->requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].header("authorization"), "Bearer runner-request-credential");
}

}  // namespace
}  // namespace kestro::assessment
