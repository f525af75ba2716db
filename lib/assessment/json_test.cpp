#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>

#include "assessment/host_writer.hpp"
#include "assessment/model.hpp"
#include "json/value.hpp"
#include "testing/log_capture.hpp"

namespace kestro::assessment {
namespace {

constexpr std::string_view kEmptyAgent =
    R"({"agent_proxy_version":"1.35.6259","aws":null,"azure":null,"k8s":null,)"
    R"("os":{"environment":{}},"kestroTavel":{"kerberos":null,"netIdentity":null},)"
    R"("github":null,"gitlab":null,"gcp":null,"terraform":null,"oidc":null,"version":"1.0.0"})";

std::string agent_text_with(const std::function<void(AgentAssessment&)>& fill) {
  Assessments pair;
  fill(pair.agent_assessment);
  return AgentAssessment::to_json_string(pair);
}

std::string workload_text_with(const std::function<void(WorkloadAssessment&)>& fill) {
  WorkloadAssessment workload;
  fill(workload);
  Assessments pair;
  pair.workload_assessment = std::move(workload);
  return WorkloadAssessment::to_json_string(pair);
}

TEST(AssessmentJson, PairWithoutWorkloadGivesEmptyWorkloadTextAndCompleteAgentText) {
  Assessments pair;
  EXPECT_EQ(WorkloadAssessment::to_json_string(pair), "");
  EXPECT_EQ(AgentAssessment::to_json_string(pair), kEmptyAgent);
}

types::Uuid uuid(std::string_view text) { return *types::parse_uuid(text); }

TEST(AssessmentJson, AgentText) {
  struct Case {
    std::string name;
    std::function<void(AgentAssessment&)> fill;
    std::string expected;
  };
  const std::string tail = R"("version":"1.0.0")";
  std::vector<Case> cases = {
      {"empty chain is written as an empty array",
       [](AgentAssessment& a) { a.authorization_chain.emplace(); },
       std::string(kEmptyAgent.substr(0, kEmptyAgent.size() - 1)) + R"(,"authorizationChain":[]})"},
      {"chain of UUIDs in lower-case hyphenated form",
       [](AgentAssessment& a) {
         a.authorization_chain = {uuid("7F9C8F7A1B2C4D5E8F90A1B2C3D4E5F6"),
                                  uuid("00000000-0000-0000-0000-000000000001")};
       },
       std::string(kEmptyAgent.substr(0, kEmptyAgent.size() - 1)) +
           R"(,"authorizationChain":["7f9c8f7a-1b2c-4d5e-8f90-a1b2c3d4e5f6",)"
           R"("00000000-0000-0000-0000-000000000001"]})"},
      {"environment and k8s maps in ascending byte order; strings escaped",
       [](AgentAssessment& a) {
         a.os.environment = {{"b", "2"}, {"B", "1"}, {"a", "q\"\\\n\x01"}};
         a.k8s = *json::parse_json_value(R"({"z":1,"a":{"y":true,"b":null}})");
       },
       R"({"agent_proxy_version":"1.35.6259","aws":null,"azure":null,)"
       R"("k8s":{"a":{"b":null,"y":true},"z":1},)"
       R"("os":{"environment":{"B":"1","a":"q\"\\\n\u0001","b":"2"}},)"
       R"("kestroTavel":{"kerberos":null,"netIdentity":null},)"
       R"("github":null,"gitlab":null,"gcp":null,"terraform":null,"oidc":null,"version":"1.0.0"})"},
      {"tenant facts and one identity token (only the token is written)",
       [](AgentAssessment& a) {
         a.kestro_tavel.kerberos = KerberosAssessment{"doc", "sig"};
         a.kestro_tavel.net_identity = AttestedNetIdentityDocument{"d", "s", "ES256", "01", {}};
         a.gitlab = OidcTokenWorkloadAssessment{"tok", "iss", "aud", "sub"};
       },
       R"({"agent_proxy_version":"1.35.6259","aws":null,"azure":null,"k8s":null,)"
       R"("os":{"environment":{}},"kestroTavel":{"kerberos":{"document":"doc","signature":"sig"},)"
       R"("netIdentity":{"document":"d","signature":"s","signatureAlg":"ES256","certSerial":"01",)"
       R"("certFingerprint":null}},"github":null,"gitlab":{"identityToken":"tok"},"gcp":null,)"
       R"("terraform":null,"oidc":null,"version":"1.0.0"})"},
      {"the Azure part under its snake-case key",
       [](AgentAssessment& a) {
         a.azure = AzureAttestedDocument{{{"pkcs7", "SIG"}, "1234567890"}};
       },
       R"({"agent_proxy_version":"1.35.6259","aws":null,)"
       R"("azure":{"attested_document":{"encoding":"pkcs7","signature":"SIG","nonce":"1234567890"}},)"
       R"("k8s":null,"os":{"environment":{}},"kestroTavel":{"kerberos":null,"netIdentity":null},)"
       R"("github":null,"gitlab":null,"gcp":null,"terraform":null,"oidc":null,"version":"1.0.0"})"},
  };
  for (const auto& c : cases) EXPECT_EQ(agent_text_with(c.fill), c.expected) << c.name;
}

TEST(AssessmentJson, AwsPart) {
  struct Case {
    std::string name;
    AwsAssessment aws;
    std::string expected;
  };
  StsGetCallerIdentityRequestParameters sts{
      {{"x-amz-date", "20260101T000000Z"}, {"authorization", "AWS4-HMAC-SHA256 ..."}}, "us-east-1"};
  std::vector<Case> cases = {
      {"nothing present", {{}, {}, {}, {}}, "{}"},
      {"only STS",
       {{}, {}, {}, sts},
       R"({"stsGetCallerIdentity":{"headers":{"authorization":"AWS4-HMAC-SHA256 ...",)"
       R"("x-amz-date":"20260101T000000Z"},"region":"us-east-1"}})"},
      {"only EC2, flattened",
       {AwsEc2Metadata{"{doc}", "c2ln"}, {}, {}, {}},
       R"({"instanceIdentityDocument":"{doc}","instanceIdentityDocumentSignature":"c2ln"})"},
      {"everything, in table order",
       {AwsEc2Metadata{"d", "s"}, AwsEcsMetadata{"c", "t"}, AwsLambdaInfo{"arn:fn"}, sts},
       R"({"instanceIdentityDocument":"d","instanceIdentityDocumentSignature":"s",)"
       R"("ecs":{"containerMetadata":"c","taskMetadata":"t"},"lambda":{"arn":"arn:fn"},)"
       R"("stsGetCallerIdentity":{"headers":{"authorization":"AWS4-HMAC-SHA256 ...",)"
       R"("x-amz-date":"20260101T000000Z"},"region":"us-east-1"}})"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(workload_text_with([&](WorkloadAssessment& w) { w.aws = c.aws; }),
              R"({"aws":)" + c.expected + R"(,"azure":null,"k8s":null,"host":null})")
        << c.name;
  }
}

TEST(AssessmentJson, HostPart) {
  struct Case {
    std::string name;
    std::function<void(HostAssessment&)> fill;
    std::string expected;
  };
  std::vector<Case> cases = {
      {"only host name and machine id", [](HostAssessment&) {},
       R"({"hostname":"h","machineId":"m"})"},
      {"sensors without CrowdStrike", [](HostAssessment& h) { h.sensors.emplace(); },
       R"({"hostname":"h","machineId":"m","sensors":{"crowdStrike":null}})"},
      {"process without hash, serial number, CrowdStrike",
       [](HostAssessment& h) {
         h.process = ProcessAssessment{"C:\\bin\\curl.exe", "me", 4242, "curl.exe", "curl -v", {}};
         h.system_serial_number = "SN1";
         h.sensors = SensorAssessments{CrowdstrikeFalconAssessment{"aid"}};
       },
       R"({"hostname":"h","machineId":"m","process":{"exePath":"C:\\bin\\curl.exe",)"
       R"("userName":"me","pid":4242,"name":"curl.exe","commandLine":"curl -v"},)"
       R"("systemSerialNumber":"SN1","sensors":{"crowdStrike":{"agentId":"aid"}}})"},
      {"process with hash",
       [](HostAssessment& h) {
         h.process = ProcessAssessment{"/bin/x", "u", 1, "x", "x", std::string(64, 'a')};
       },
       R"({"hostname":"h","machineId":"m","process":{"exePath":"/bin/x","userName":"u",)"
       R"("pid":1,"name":"x","commandLine":"x","exeHash":")" +
           std::string(64, 'a') + R"("}})"},
      {"a process whose path is not UTF-8 is left out, the rest written",
       [](HostAssessment& h) {
         h.process = ProcessAssessment{
             "/bin/\xff"
             "x",
             "u",
             1,
             "x",
             "x",
             {}};
         h.system_serial_number = "SN1";
       },
       R"({"hostname":"h","machineId":"m","systemSerialNumber":"SN1"})"},
      {"network interfaces: no MAC is null, empty lists, IPv6 in RFC 5952 form",
       [](HostAssessment& h) {
         NetworkInterface eth{"eth0", "0A:1B:2C:3D:4E:5F", {}, {}};
         eth.ipv4_addresses = {*url::parse_ipv4("10.0.0.2"), *url::parse_ipv4("192.168.1.7")};
         eth.ipv6_addresses = {*url::parse_ipv6("fe80:0:0:0:0:0:0:1"),
                               *url::parse_ipv6("2001:db8:0:0:1:0:0:1"),
                               *url::parse_ipv6("::ffff:1.2.3.4")};
         h.network_interfaces = {eth, NetworkInterface{"lo", {}, {}, {}}};
       },
       R"({"hostname":"h","machineId":"m","networkInterfaces":[{"name":"eth0",)"
       R"("macAddress":"0A:1B:2C:3D:4E:5F","ipv4Addresses":["10.0.0.2","192.168.1.7"],)"
       R"("ipv6Addresses":["fe80::1","2001:db8::1:0:0:1","::ffff:1.2.3.4"]},)"
       R"({"name":"lo","macAddress":null,"ipv4Addresses":[],"ipv6Addresses":[]}]})"},
  };
  for (const auto& c : cases) {
    std::string text = workload_text_with([&](WorkloadAssessment& w) {
      w.host = HostAssessment{"h", "m", {}, {}, {}, {}};
      c.fill(*w.host);
    });
    EXPECT_EQ(text, R"({"aws":null,"azure":null,"k8s":null,"host":)" + c.expected + "}") << c.name;
    EXPECT_TRUE(json::parse_json_value(text)) << c.name;
  }
}

// The host writer refuses a path it cannot write as text, and names why.
TEST(AssessmentJson, AnExecutablePathThatIsNotUtf8FailsTheHostWriter) {
  testing::LogCapture logs(log::LevelFilter::Warn);
  for (std::string path : {std::string("/bin/\xff"), std::string("/bin/\xc3"),
                           std::string("/bin/\xed\xa0\x80"), std::string("\xc0\xaf")}) {
    HostAssessment host{"h", "m", ProcessAssessment{path, "u", 1, "x", "x", {}}, {}, {}, {}};
    std::string out;
    auto written = write_host_assessment(out, host);
    ASSERT_FALSE(written) << ::testing::PrintToString(path);
    EXPECT_TRUE(written.error().is(ReportError::InvalidPath));
    EXPECT_EQ(written.error().message(), "path contains invalid UTF-8 characters");
  }
  HostAssessment valid{"h", "m", ProcessAssessment{"/bin/é", "u", 1, "x", "x", {}}, {}, {}, {}};
  std::string out;
  ASSERT_TRUE(write_host_assessment(out, valid));
  EXPECT_EQ(out, R"({"hostname":"h","machineId":"m","process":{"exePath":"/bin/é","userName":"u",)"
                 R"("pid":1,"name":"x","commandLine":"x"}})");
  // The workload text stays JSON, without the process, and the warning names the cause.
  logs.clear();
  Assessments pair;
  pair.workload_assessment.emplace();
  pair.workload_assessment->host =
      HostAssessment{"h", "m", ProcessAssessment{"/\xff", "u", 1, "x", "x", {}}, {}, {}, {}};
  EXPECT_EQ(WorkloadAssessment::to_json_string(pair),
            R"({"aws":null,"azure":null,"k8s":null,"host":{"hostname":"h","machineId":"m"}})");
  EXPECT_THAT(logs.lines(),
              ::testing::ElementsAre(::testing::HasSubstr(
                  "WARN kestro_assessment - path contains invalid UTF-8 characters; the client "
                  "process is left out of the workload assessment")));
}

TEST(AssessmentJson, NetworkInterfaceFromOsListing) {
  OsNetworkInterface os{
      "Ethernet 2", std::array<uint8_t, 6>{0x0a, 0x1b, 0x2c, 0x3d, 0x4e, 0x5f}, {}};
  os.networks = {{*url::parse_ipv6("fe80::1"), 64},
                 {*url::parse_ipv4("10.1.2.3"), 8},
                 {*url::parse_ipv4("10.9.9.9"), 24},
                 {*url::parse_ipv6("2001:db8::2"), 128}};
  NetworkInterface n = NetworkInterface::from_os_interface(os);
  EXPECT_EQ(n.name, "Ethernet 2");
  EXPECT_EQ(n.mac_address, "0A:1B:2C:3D:4E:5F");
  EXPECT_EQ(n.ipv4_addresses,
            (std::vector{*url::parse_ipv4("10.1.2.3"), *url::parse_ipv4("10.9.9.9")}));
  EXPECT_EQ(n.ipv6_addresses,
            (std::vector{*url::parse_ipv6("fe80::1"), *url::parse_ipv6("2001:db8::2")}));

  EXPECT_EQ(NetworkInterface::from_os_interface({"lo", {}, {}}),
            (NetworkInterface{"lo", {}, {}, {}}));
}

}  // namespace
}  // namespace kestro::assessment
