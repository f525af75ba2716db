#include "assessment/diagnostic.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "testing/log_capture.hpp"

namespace kestro::assessment {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

TEST(AssessmentDiagnostic, IdentityTokenIsNeverShown) {
  EXPECT_EQ(diagnostic_text(OidcTokenWorkloadAssessment{"eyJ.secret.jwt", "iss", {}, "sub"}),
            R"(OidcTokenWorkloadAssessment { identity_token: <redacted>, iss: Some("iss"), )"
            R"(aud: None, sub: Some("sub") })");
  EXPECT_EQ(
      diagnostic_text(OidcTokenWorkloadAssessment{"", {}, "aud", {}}),
      R"(OidcTokenWorkloadAssessment { identity_token: , iss: None, aud: Some("aud"), sub: None })");
}

TEST(AssessmentDiagnostic, SignatureAndSessionTokenOfStsRequestAreMasked) {
  StsGetCallerIdentityRequestParameters sts{{{"Authorization", "AWS4-HMAC-SHA256 Signature=abc"},
                                             {"X-Amz-Security-Token", "SESSION"},
                                             {"x-amz-date", "20261215T060000Z"},
                                             {"authorization2", "shown"}},
                                            "eu-west-1"};
  EXPECT_EQ(
      diagnostic_text(sts),
      R"(StsGetCallerIdentityRequestParameters { headers: {"Authorization": "***REDACTED***", )"
      R"("X-Amz-Security-Token": "***REDACTED***", "authorization2": "shown", )"
      R"("x-amz-date": "20261215T060000Z"}, region: "eu-west-1" })");
}

TEST(AssessmentDiagnostic, RecordsShowEveryFieldInOrder) {
  EXPECT_EQ(
      diagnostic_text(AttestedNetIdentityDocument{"d", "s", "ES256", "0A", {}}),
      R"(AttestedNetIdentityDocument { document: "d", signature: "s", signature_alg: "ES256", )"
      R"(cert_serial: "0A", cert_fingerprint: None })");
  EXPECT_EQ(diagnostic_text(KerberosAssessment{"doc", "sig\n"}),
            R"(KerberosAssessment { document: "doc", signature: "sig\n" })");

  WorkloadAssessment workload;
  workload.host = HostAssessment{"h", "m", {}, {}, SensorAssessments{}, {}};
  EXPECT_EQ(
      diagnostic_text(workload),
      R"(WorkloadAssessment { aws: None, azure: None, k8s: null, host: Some(HostAssessment { )"
      R"(hostname: "h", machine_id: "m", process: None, system_serial_number: None, )"
      R"(sensors: Some(SensorAssessments { crowdstrike: None }), network_interfaces: None }) })");
}

// A fully gathered pair carrying every secret the records can hold.
Assessments gathered_pair() {
  Assessments pair;
  auto& agent = pair.agent_assessment;
  agent.aws = AwsAssessment{};
  agent.aws->sts_get_caller_identity = StsGetCallerIdentityRequestParameters{
      {{"authorization", "SIGNATURE-abc"}, {"x-amz-security-token", "SESSION-TOKEN"}}, "us-east-1"};
  agent.github = OidcTokenWorkloadAssessment{"ID-TOKEN-xyz", "iss", "aud", "sub"};
  agent.os.environment = {{"CI", "true"}};
  agent.authorization_chain = {types::Uuid{}};
  pair.workload_assessment.emplace();
  pair.workload_assessment->aws = agent.aws;
  NetworkInterface eth{"eth0",
                       "0A:1B:2C:3D:4E:5F",
                       {*url::parse_ipv4("10.0.0.1")},
                       {*url::parse_ipv6("::ffff:10.0.0.1")}};
  pair.workload_assessment->host = HostAssessment{"h", "m", {}, {}, {}, std::vector{eth}};
  return pair;
}

TEST(AssessmentDiagnostic, GatheredPairIsLoggedAtDebugWithoutSecrets) {
  testing::LogCapture logs(log::LevelFilter::Debug);
  log_gathered_assessments(gathered_pair());
  auto lines = logs.lines();
  ASSERT_EQ(lines.size(), 1u);
  const std::string& line = lines[0];
  EXPECT_THAT(line, HasSubstr(" DEBUG kestro_assessment - assessment: Assessments { "
                              "workload_assessment: Some(WorkloadAssessment { aws: "));
  EXPECT_THAT(line,
              HasSubstr(R"(agent_assessment: AgentAssessment { agent_proxy_version: "1.35.6259")"));
  EXPECT_THAT(line, HasSubstr(R"(os: OsAssessments { environment: {"CI": "true"} })"));
  EXPECT_THAT(line, HasSubstr("authorization_chain: Some([00000000-0000-0000-0000-000000000000])"));
  EXPECT_THAT(
      line, HasSubstr(R"(NetworkInterface { name: "eth0", mac_address: Some("0A:1B:2C:3D:4E:5F"), )"
                      R"(ipv4_addresses: ["10.0.0.1"], ipv6_addresses: ["::ffff:10.0.0.1"] })"));
  for (const char* secret : {"SIGNATURE-abc", "SESSION-TOKEN", "ID-TOKEN-xyz"}) {
    EXPECT_THAT(line, Not(HasSubstr(secret)));
  }
}

// Secrets planted in every place a debug text could show them; the reports keep them exactly.
TEST(AssessmentDiagnostic, CanarySecretsNeverReachARenderingButStayInTheReports) {
  constexpr std::string_view kCanary = "CANARY-s3cr3t";
  Assessments pair = gathered_pair();
  auto k8s = json::parse_json_value(R"({"serviceaccount":{"token":"CANARY-s3cr3t"}})");
  ASSERT_TRUE(k8s.has_value());
  pair.agent_assessment.k8s = *k8s;
  pair.workload_assessment->k8s = *k8s;
  pair.workload_assessment->host->process = ProcessAssessment{
      "/usr/bin/mysql", "me", 42, "mysql", "/usr/bin/mysql -u root --password=CANARY-s3cr3t", "ab"};

  testing::LogCapture logs(log::LevelFilter::Debug);
  log_gathered_assessments(pair);
  std::vector<std::string> renderings = logs.lines();
  renderings.push_back(diagnostic_text(pair));
  renderings.push_back(diagnostic_text(pair.agent_assessment));
  renderings.push_back(diagnostic_text(*pair.workload_assessment));
  for (const std::string& text : renderings) {
    EXPECT_THAT(text, Not(HasSubstr(kCanary))) << text;
    EXPECT_THAT(text, HasSubstr("k8s: <redacted>"));
  }
  EXPECT_THAT(renderings[0], HasSubstr(R"(command_line: "/usr/bin/mysql <redacted>")"));
  EXPECT_THAT(AgentAssessment::to_json_string(pair), HasSubstr(kCanary));
  std::string workload = WorkloadAssessment::to_json_string(pair);
  EXPECT_THAT(workload, HasSubstr(R"("token":"CANARY-s3cr3t")"));
  EXPECT_THAT(workload, HasSubstr("--password=CANARY-s3cr3t"));
}

TEST(AssessmentDiagnostic, CommandLinesShowTheExecutableOnly) {
  struct Case {
    std::string command_line, shown;
  } cases[] = {
      {"", R"("")"},
      {"/bin/true", R"("/bin/true")"},
      {"/bin/true   ", R"("/bin/true")"},
      {"curl -u user:pw https://x", R"("curl <redacted>")"},
      {R"("C:\Program Files\app.exe" --token t)", R"("\"C:\\Program Files\\app.exe\" <redacted>")"},
      {R"("unterminated quote --token t)", R"("\"unterminated <redacted>")"},
      {"tool\t-p secret", R"("tool <redacted>")"},
  };
  for (const Case& c : cases) {
    WorkloadAssessment w;
    w.host = HostAssessment{"h", "m", ProcessAssessment{"/x", "u", 1, "n", c.command_line, "h"},
                            {},  {},  {}};
    EXPECT_THAT(diagnostic_text(w), HasSubstr("command_line: " + c.shown + ",")) << c.command_line;
  }
}

TEST(AssessmentDiagnostic, NothingIsFormattedBelowTheThreshold) {
  testing::LogCapture logs(log::LevelFilter::Info);
  log_gathered_assessments(gathered_pair());
  EXPECT_TRUE(logs.lines().empty());
}

}  // namespace
}  // namespace kestro::assessment
