// No token or key material reaches a log line, an error text or a diagnostic rendering: a canary
// planted in tokens, keys and file entries is searched for in everything the code produces.

#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "controlplane/tokens/cloud_access_token.hpp"
#include "controlplane/tokens/test_tokens.hpp"
#include "controlplane/tokens/token_file.hpp"
#include "controlplane/tokens/token_validation.hpp"
#include "testing/log_capture.hpp"

namespace kestro::controlplane {
namespace {

constexpr std::string_view kCanary = "CanaryXyzzy";

TEST(Canary, NoTokenOrKeyTextInLogsOrErrors) {
  testing::LogCapture logs(log::LevelFilter::Trace);
  std::vector<std::string> texts;
  auto keep = [&](const auto& result) {
    if (!result) texts.push_back(format_error_chain(result.error()));
  };
  const std::string canary_b64 = test_tokens::b64url(std::string(kCanary) + "-secret");
  SystemTime now{std::chrono::seconds(test_tokens::kNow)};

  // Tokens whose every segment carries the canary, broken in each way a reader can refuse them.
  const std::string payload =
      std::string(R"({"iss":"https://acme.id.eu.kestro.io","tenant":"acme","aud":")") +
      std::string(kCanary) + R"(","exp":1})";
  for (const std::string& token : std::vector<std::string>{
           test_tokens::unsigned_token(R"({"alg":"HS256","kid":"k"})", payload) + canary_b64,
           test_tokens::unsigned_token(R"({"alg":"none"})", payload) + canary_b64,
           test_tokens::unsigned_token(R"({"alg":"HS256"})", payload),
           test_tokens::b64url(std::string(kCanary)) + "." + canary_b64 + "." + canary_b64,
           std::string(kCanary) + "." + std::string(kCanary),
           test_tokens::hs_token("HS256", kCanary, R"({"alg":"HS256","kid":"k"})", payload),
       }) {
    keep(KestroIdpAccessToken::parse(token, now));
    keep(decode_claims_unverified(token));
    keep(precheck_token(token, TrustedDomains(std::vector<TrustedEntry>{})));
    auto jwks =
        JwkSet::parse(R"({"keys":[{"kty":"oct","kid":"k","k":")" + canary_b64 +
                      R"("},{"kty":"oct","kid":"bad","k":")" + std::string(kCanary) + "=\"}]}");
    ASSERT_TRUE(jwks);
    keep(jwks->find("bad"));
    for (const auto& key : jwks->keys()) keep(verify_jws(token, key));
    if (auto pre = precheck_token(token, TrustedDomains(std::vector<TrustedEntry>{}))) {
      keep(verify_token(token, *pre, *jwks, std::string("agents"), test_tokens::kNow, 60));
    }
    FileCloudAccessToken entry{1, token, "Bearer", 60};
    keep(validate_file_token(*jwks, TrustedDomains(std::vector<TrustedEntry>{}), "agents", 0,
                             entry));
  }

  // A token file whose entries carry the canary in their tokens.
  std::string path =
      ::testing::TempDir() + "/canary-tokens-" + std::to_string(::getpid()) + ".json";
  std::ofstream(path)
      << R"({"A":{"version":2,"accessToken":")" << kCanary
      << R"(.a.b","tokenType":"Bearer","expiresIn":1},"B":{"version":1,"accessToken":")" << kCanary
      << R"( x","tokenType":"Bearer","expiresIn":1},"C":{"version":1,"accessToken":")" << kCanary
      << R"(","tokenType":"Bearer","expiresIn":"1"}})";
  keep(load_token_file(path));
  std::ofstream(path, std::ios::trunc) << R"({"A":{"version":2,"accessToken":")" << kCanary
                                       << R"(.a.b","tokenType":"Bearer","expiresIn":1}})";
  keep(load_token_file(path));
  std::filesystem::remove(path);

  CloudAccessToken held(KestroIdpAccessToken{std::string(kCanary), UtcSeconds{}, {"https://i", 0}});
  texts.push_back(debug_string(held));

  ASSERT_GE(texts.size(), 20u);
  for (const auto& text : texts) EXPECT_EQ(text.find(kCanary), std::string::npos) << text;
  for (const auto& line : logs.lines()) EXPECT_EQ(line.find(kCanary), std::string::npos) << line;
  EXPECT_FALSE(logs.lines().empty());
}

}  // namespace
}  // namespace kestro::controlplane
