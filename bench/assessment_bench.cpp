// The report texts that every control-plane request carries: a fully gathered pair (an EC2
// instance-identity document with its signature, a presigned STS request of eight headers, a
// Kerberos document, an environment map, an identity token, a host with four interfaces).
#include <benchmark/benchmark.h>

#include <sys/socket.h>
#include <netinet/in.h>
#include <unistd.h>

#include <optional>
#include <string>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include "assessment/cache.hpp"
#include "assessment/host_gathering.hpp"
#include "assessment/host_sources.hpp"
#include "assessment/model.hpp"
#include "assessment/platform_detection.hpp"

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
  sts.headers = {{"authorization",
                  "AWS4-HMAC-SHA256 Credential=ASIA/20261215/eu-west-1/sts/"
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
  agent.os.environment = {{"CI", "true"},
                          {"GITHUB_REPOSITORY", "org/repo"},
                          {"KUBERNETES_SERVICE_HOST", "10.96.0.1"},
                          {"PATH", "/usr/bin:/bin"}};
  agent.github = OidcTokenWorkloadAssessment{std::string(900, 'j'), {}, {}, {}};
  agent.authorization_chain = {kestro::types::Uuid{}};

  WorkloadAssessment workload;
  workload.aws = aws;
  HostAssessment host{"build-agent-07",
                      "4c4c4544-0042-3510-8052-b4c04f4e3332",
                      {},
                      "SN-7XK2",
                      SensorAssessments{CrowdstrikeFalconAssessment{std::string(32, 'c')}},
                      {}};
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

// The host sources the proxy daemon installs, on this machine.
AssessmentGatheringParameters host_sources() {
  AssessmentGatheringParameters p;
  p.hostname_gatherer = std::make_shared<HostnameGatherer>();
  p.machine_id_gatherer = std::make_shared<MachineIdGatherer>();
  p.serial_number_gatherer = std::make_shared<WmiSerialNumberGathering>();
  p.crowdstrike = std::make_shared<RegistryCrowdstrikeGathering>();
  p.network_interfaces = std::make_shared<StandardNetworkInterfacesGathering>();
  return p;
}

template <class T>
T run_on(boost::asio::io_context& io, boost::asio::awaitable<T> task) {
  std::optional<T> out;
  boost::asio::co_spawn(io, std::move(task),
                        [&](std::exception_ptr, T value) { out.emplace(std::move(value)); });
  io.restart();
  io.run();
  return std::move(*out);
}

// A port of this machine where nothing listens: the probes of a machine without metadata services
// are refused at once, as the link-local address is where no route leads there.
std::string closed_loopback_host() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof address;
  ::bind(fd, reinterpret_cast<sockaddr*>(&address), size);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size);
  ::close(fd);
  return "127.0.0.1:" + std::to_string(ntohs(address.sin_port));
}

// A gathering of the host facts while the cache holds them: one read lock and a copy.
void BM_CachedHostFacts(benchmark::State& state) {
  boost::asio::io_context io;
  auto cache = AssessmentCache::create();
  auto parameters = host_sources();
  benchmark::DoNotOptimize(run_on(io, gather_host_assessment(parameters, *cache)));
  for (auto _ : state) {
    auto host = run_on(io, gather_host_assessment(parameters, *cache));
    benchmark::DoNotOptimize(host);
  }
}
BENCHMARK(BM_CachedHostFacts);

// A cold start on a machine without cloud metadata: the host facts read from the system and a
// platform determination whose two probes find nothing.
void BM_ColdHostFactsAndPlatform(benchmark::State& state) {
  boost::asio::io_context io;
  auto parameters = host_sources();
  auto client = MetadataClient::create(kestro::system_clocks());
  std::string nowhere = closed_loopback_host();
  for (auto _ : state) {
    auto cache = AssessmentCache::create();
    CloudPlatformDetector detector(client, MetadataEndpoints{nowhere, nowhere}, std::nullopt);
    auto host = run_on(io, gather_host_assessment(parameters, *cache));
    benchmark::DoNotOptimize(host);
    benchmark::DoNotOptimize(run_on(io, detector.is_aws_platform()));
  }
}
BENCHMARK(BM_ColdHostFactsAndPlatform)->UseRealTime()->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
