// No secret reaches a diagnostic text: a canary is planted in every secret-bearing place of each
// payload, well-formed and misplaced, and every rendering, error text and log line is searched.
#include <gtest/gtest.h>

#include <functional>

#include "assessment/environment.hpp"
#include "base/debug_record.hpp"
#include "controlplane/payload_credentials.hpp"
#include "controlplane/payload_tables.hpp"
#include "controlplane/payload_tokens.hpp"
#include "testing/log_capture.hpp"

namespace kestro::controlplane {
namespace {

constexpr std::string_view kCanary = "CANARY-7f3a91";

std::string with_canary(std::string_view text) {
  std::string out(text);
  for (size_t at; (at = out.find("@@")) != std::string::npos;) out.replace(at, 2, kCanary);
  return out;
}

// Everything a caller could show of a reading: the rendering of what was read or the error.
template <class T>
std::string shown(const json::JsonResult<T>& result) {
  if (!result) return result.error().to_string() + "|" + format_error_chain(result.error().to_error());
  if constexpr (std::is_same_v<T, TokenFileEntries>) {
    std::string out;
    for (const auto& [tenant, entry] : *result) out += tenant + debug_string(entry);
    return out;
  } else {
    return debug_string(*result);
  }
}

TEST(SecretCanary, NeverInRenderingsOrReadingErrors) {
  struct Case {
    std::string name;
    std::function<std::string(const std::string&)> read;
    std::vector<std::string_view> inputs;  // "@@" stands for the canary
  };
  const std::vector<Case> cases = {
      {"credentials reply",
       [](const std::string& in) { return shown(CredentialsResponseJson::deserialize(in)); },
       {R"({"version":"1","credentials":[{"name":"A","value":"@@"}]})",
        R"(["1",[["A","@@"]]])",
        R"({"version":"1","credentials":"@@"})",
        R"({"version":"1","credentials":["@@"]})",
        R"(["1",[["A","@@","@@"]]])",
        R"(["1",[["A","@@"]],"@@"])",
        R"({"version":"@@","credentials":{"@@":1}})",
        R"({"version":"1","credentials":[{"value":"@@"}]})",
        R"({"version":"1","credentials":[{"name":"A","value":"@@"},5]})"}},
      {"Agent Controller reply",
       [](const std::string& in) { return shown(AgentControllerTokenResponse::deserialize(in)); },
       {R"({"token":{"accessToken":"@@","tokenType":"Bearer","expiresIn":1}})",
        R"({"token":["Bearer",1,"@@"]})",
        R"({"token":["x","Bearer","@@"]})",
        R"({"token":"@@"})",
        R"({"token":{"accessToken":"@@","tokenType":"Bearer"}})",
        "{\"token\":{\"accessToken\":\"@@\xFF\",\"tokenType\":5,\"expiresIn\":1}}"}},
      {"token file",
       [](const std::string& in) { return shown(read_token_file(in)); },
       {R"({"t":{"version":1,"accessToken":"@@","tokenType":"Bearer","expiresIn":1}})",
        R"({"t":[1,"Bearer",1,"@@"]})",
        R"({"t":[1,"x","Bearer","@@"]})",
        R"({"t":"@@"})",
        R"(["@@"])",
        R"({"t":{"version":"@@"}})"}},
  };
  for (const Case& c : cases) {
    for (std::string_view input : c.inputs) {
      std::string text = c.read(with_canary(input));
      EXPECT_EQ(text.find(kCanary), std::string::npos) << c.name << ": " << input << "\n" << text;
    }
  }
}

TEST(SecretCanary, NeverInEnvironmentErrorsOrLogLines) {
  testing::LogCapture logs(log::LevelFilter::Trace);
  std::string secret = std::string(kCanary);
  std::string bad = secret + "\xFF";
  cli::MapEnvironment env(std::map<std::string, std::string, std::less<>>{
      {"AWS_DEFAULT_REGION", "r"},
      {"AWS_ACCESS_KEY_ID", bad},
      {"AWS_SECRET_ACCESS_KEY", secret},
      {"AWS_SESSION_TOKEN", bad},
      {"SECRET_VAR", bad}});
  auto credentials = assessment::read_aws_env_credentials(env);
  ASSERT_FALSE(credentials);
  EXPECT_EQ(format_error_chain(credentials.error()).find(kCanary), std::string::npos);
  assessment::AssessmentGatheringParameters parameters;
  parameters.env_var_allow_list = {"SECRET_VAR"};
  (void)assessment::gather_os_assessment(
      parameters, std::vector<std::string>{"SECRET_VAR", "AWS_SECRET_ACCESS_KEY"}, env);
  EXPECT_FALSE(logs.lines().empty());
  EXPECT_EQ(logs.text().find(kCanary), std::string::npos) << logs.text();
}

}  // namespace
}  // namespace kestro::controlplane
