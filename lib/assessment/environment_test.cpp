#include <gtest/gtest.h>
#include <gmock/gmock.h>

#include "assessment/environment.hpp"
#include "testing/log_capture.hpp"

namespace kestro::assessment {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using Vars = std::map<std::string, std::string, std::less<>>;

AssessmentGatheringParameters parameters(std::optional<types::AgentProxyDeploymentModel> model,
                                         std::optional<std::string> resource_set_id,
                                         std::optional<std::string> client_workload_id) {
  AssessmentGatheringParameters p;
  p.agent_proxy_deployment_model = model;
  p.resource_set_id = std::move(resource_set_id);
  p.client_workload_id = std::move(client_workload_id);
  return p;
}

TEST(OsAssessment, EnvironmentFacts) {
  struct Case {
    std::string name;
    Vars vars;
    AssessmentGatheringParameters parameters;
    TextMap expected;
  };
  const Vars all = {{"CLIENT_WORKLOAD_ID", "env-cw"},  {"KESTRO_RESOURCE_SET_ID", "env-rs"},
                    {"K8S_POD_NAME", "pod"},           {"K8S_NAMESPACE", "ns"},
                    {"KUBERNETES_PROVIDER_ID", "pid"}, {"HOME", "/home/u"}};
  const std::vector<Case> cases = {
      {"nothing set, nothing given", {}, {}, {}},
      {"outside Kubernetes only the two identifiers",
       all,
       {},
       {{"CLIENT_WORKLOAD_ID", "env-cw"}, {"KESTRO_RESOURCE_SET_ID", "env-rs"}}},
      {"under Kubernetes the pod facts too",
       all,
       parameters(types::AgentProxyDeploymentModel::Kubernetes, {}, {}),
       {{"CLIENT_WORKLOAD_ID", "env-cw"},
        {"KESTRO_RESOURCE_SET_ID", "env-rs"},
        {"K8S_NAMESPACE", "ns"},
        {"K8S_POD_NAME", "pod"},
        {"KUBERNETES_PROVIDER_ID", "pid"}}},
      {"given identifiers replace the environment's",
       all,
       parameters(types::AgentProxyDeploymentModel::Vm, "rs-given", "cw-given"),
       {{"CLIENT_WORKLOAD_ID", "cw-given"}, {"KESTRO_RESOURCE_SET_ID", "rs-given"}}},
      {"values that are not UTF-8 are left out",
       {{"CLIENT_WORKLOAD_ID", "bad\xFF"}, {"KESTRO_RESOURCE_SET_ID", "ok"}},
       {},
       {{"KESTRO_RESOURCE_SET_ID", "ok"}}},
  };
  for (const Case& c : cases) {
    cli::MapEnvironment env(c.vars);
    EXPECT_EQ(gather_os_assessment(c.parameters, std::nullopt, env).environment, c.expected)
        << c.name;
  }
}

TEST(OsAssessment, RequestedVariablesFollowTheAllowList) {
  testing::LogCapture logs(log::LevelFilter::Warn);
  cli::MapEnvironment env(Vars{{"A", "1"}, {"B", "2"}, {"C", "\xFF"}, {"CLIENT_WORKLOAD_ID", "x"}});
  AssessmentGatheringParameters parameters;
  parameters.env_var_allow_list = {"A", "C", "MISSING"};
  auto facts = gather_os_assessment(
      parameters, std::vector<std::string>{"B", "A", "C", "MISSING", "CLIENT_WORKLOAD_ID"}, env);
  EXPECT_EQ(facts.environment, (TextMap{{"A", "1"}, {"CLIENT_WORKLOAD_ID", "x"}}));
  auto lines = logs.lines();
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_THAT(lines[0], HasSubstr("WARN kestro_assessment::os - requested env variable B is not in "
                                  "allow list"));
  EXPECT_THAT(lines[1], HasSubstr("requested env variable C is not accessible: environment "
                                  "variable was not valid unicode"));
  EXPECT_THAT(lines[2], HasSubstr("requested env variable MISSING is not accessible: environment "
                                  "variable not found"));
}

TEST(AwsEnvironmentCredentials, ReadInOrder) {
  const Vars full = {{"AWS_DEFAULT_REGION", "eu-west-1"},
                     {"AWS_ACCESS_KEY_ID", "AKIDEXAMPLE"},
                     {"AWS_SECRET_ACCESS_KEY", "wJalrXUtnFEMI/K7MDENG"},
                     {"AWS_SESSION_TOKEN", "FwoGZXIvYXdzE"}};
  {
    cli::MapEnvironment env(full);
    auto c = read_aws_env_credentials(env);
    ASSERT_TRUE(c);
    EXPECT_EQ(c->region, "eu-west-1");
    EXPECT_EQ(c->access_key_id, "AKIDEXAMPLE");
    EXPECT_EQ(c->secret_access_key, "wJalrXUtnFEMI/K7MDENG");
    EXPECT_EQ(c->session_token, "FwoGZXIvYXdzE");
  }
  struct Case {
    std::string name;
    std::function<void(Vars&)> change;
    std::string error;  // empty: succeeds without a session token
  };
  const std::vector<Case> cases = {
      {"no session token", [](Vars& v) { v.erase("AWS_SESSION_TOKEN"); }, ""},
      {"a session token that is not UTF-8 is absent",
       [](Vars& v) { v["AWS_SESSION_TOKEN"] = "\xC3"; }, ""},
      {"no default region, even with AWS_REGION",
       [](Vars& v) {
         v.erase("AWS_DEFAULT_REGION");
         v["AWS_REGION"] = "eu-west-1";
       },
       "environment variable not found"},
      {"no key id", [](Vars& v) { v.erase("AWS_ACCESS_KEY_ID"); },
       "environment variable not found"},
      {"a secret that is not UTF-8", [](Vars& v) { v["AWS_SECRET_ACCESS_KEY"] = "s3cr\xFF"; },
       "environment variable was not valid unicode"},
  };
  for (const Case& c : cases) {
    Vars vars = full;
    c.change(vars);
    cli::MapEnvironment env(vars);
    auto result = read_aws_env_credentials(env);
    if (c.error.empty()) {
      ASSERT_TRUE(result) << c.name;
      EXPECT_EQ(result->session_token, std::nullopt) << c.name;
    } else {
      ASSERT_FALSE(result) << c.name;
      EXPECT_EQ(format_error_chain(result.error()), c.error) << c.name;
    }
  }
}

TEST(AwsEnvironmentCredentials, StaticIdentity) {
  aws::AwsCredentials identity = aws_identity_from_keys("AKID", "SECRET", std::nullopt);
  EXPECT_EQ(identity.access_key_id, "AKID");
  EXPECT_EQ(identity.secret_access_key, "SECRET");
  EXPECT_EQ(identity.session_token, std::nullopt);
  EXPECT_EQ(identity.provider_name, "Static");
  EXPECT_EQ(aws_identity_from_keys("A", "S", "T").session_token, "T");
}

}  // namespace
}  // namespace kestro::assessment
