// The report texts that every control-plane request carries: a fully gathered pair (an EC2
// instance-identity document with its signature, a presigned STS request of eight headers, a
// Kerberos document, an environment map, an identity token, a host with four interfaces).
#include <benchmark/benchmark.h>

#include <string>

#include "assessment/model.hpp"

namespace {

using namespace kestro::assessment;

Assessments realistic_pair() {
  Assessments pair;
  AgentAssessment& agent = pair.agent_assessment;
  AwsAssessment aws;
  aws.ec2 = AwsEc2Metadata{
      R"({"accountId":"123456789012","architecture":"x86_64","availabilityZone":"eu-west-1a",)"
      R"("imageId":"ami-0abcdef1234567890","instanceId":"i-0123456789abcdef0",)"
      R"("instanceType":"m6i.large","pendingTime":"2026-12-01T08:00:00Z",)"
      R"("privateIp":"10.0.12.34","region":"eu-west-1","version":"2017-09-30"})" +
          std::string(200, ' '),
      std::string(344, 'S')};
  StsGetCallerIdentityRequestParameters sts;
  sts.region = "eu-west-1";
  sts.headers = {{"authorization", "AWS4-HMAC-SHA256 Credential=ASIA/20261215/eu-west-1/sts/"
                                   "aws4_request, SignedHeaders=content-length;content-type;host;"
                                   "x-amz-date;x-amz-security-token, Signature=" +
                                       std::string(64, 'a')},
                 {"content-length", "43"},
                 {"content-type", "application/x-www-form-urlencoded; charset=utf-8"},
                 {"host", "sts.eu-west-1.amazonaws.com"},
                 {"user-agent", "jxd/1.35.6259"},
                 {"x-amz-content-sha256", std::string(64, 'b')},
                 {"x-amz-date", "20261215T060000Z"},
                 {"x-amz-security-token", std::string(800, 'T')}};
  aws.sts_get_caller_identity = sts;
  agent.aws = aws;
  agent.kestro_tavel.kerberos = KerberosAssessment{std::string(600, 'D'), std::string(96, 's')};
  agent.os.environment = {{"CI", "true"}, {"GITHUB_REPOSITORY", "org/repo"},
                          {"KUBERNETES_SERVICE_HOST", "10.96.0.1"}, {"PATH", "/usr/bin:/bin"}};
  agent.github = OidcTokenWorkloadAssessment{std::string(900, 'j'), {}, {}, {}};
  agent.authorization_chain = {kestro::types::Uuid{}};

  WorkloadAssessment workload;
  workload.aws = aws;
  HostAssessment host{"build-agent-07", "4c4c4544-0042-3510-8052-b4c04f4e3332", {}, "SN-7XK2",
                      SensorAssessments{CrowdstrikeFalconAssessment{std::string(32, 'c')}}, {}};
  host.network_interfaces.emplace();
  for (int i = 0; i < 4; ++i) {
    NetworkInterface n{"eth" + std::to_string(i), "0A:1B:2C:3D:4E:5F", {}, {}};
    n.ipv4_addresses = {*kestro::url::parse_ipv4("10.0.12." + std::to_string(30 + i))};
    n.ipv6_addresses = {*kestro::url::parse_ipv6("fe80::1"),
                        *kestro::url::parse_ipv6("2001:db8:85a3::8a2e:370:7334")};
    host.network_interfaces->push_back(n);
  }
  workload.host = host;
  pair.workload_assessment = workload;
  return pair;
}

// One report text of the pair, written again and again.
template <std::string (*Write)(const Assessments&)>
void BM_ReportText(benchmark::State& state) {
  Assessments pair = realistic_pair();
  size_t bytes = 0;
  for (auto _ : state) {
    std::string text = Write(pair);
    bytes += text.size();
    benchmark::DoNotOptimize(text);
  }
  state.SetBytesProcessed(static_cast<int64_t>(bytes));
}
BENCHMARK(BM_ReportText<&AgentAssessment::to_json_string>)->Name("BM_AgentText");
BENCHMARK(BM_ReportText<&WorkloadAssessment::to_json_string>)->Name("BM_WorkloadText");

}  // namespace

BENCHMARK_MAIN();
