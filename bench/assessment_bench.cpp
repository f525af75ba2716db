// The assessments every control-plane request carries.
//
// Writing the report texts of a fully gathered pair (an EC2 instance-identity document with its
// signature, a presigned STS request of eight headers, a Kerberos document, an environment map,
// an identity token, a host with four interfaces), and gathering them on this machine: the
// cached host facts, a process's first run, and what a first request to a new host pays once the
// process's gatherer exists. The metadata services are loopback ports of this machine, one that
// refuses connections and one that accepts them and never answers.
#include <benchmark/benchmark.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <fmt/format.h>
#include <spdlog/sinks/null_sink.h>

#include "assessment/cache.hpp"
#include "assessment/gathering_run.hpp"
#include "assessment/host_gathering.hpp"
#include "assessment/metadata.hpp"
#include "assessment/model.hpp"
#include "assessment/platform_detection.hpp"
#include "base/base64.hpp"
#include "base/cli.hpp"
#include "base/logging.hpp"
#include "controlplane/tokens/cloud_access_token.hpp"
#include "credentials/cache_keys.hpp"
#include "desktop/daemons/proxy_daemon.hpp"
#include "proxy/resolution/assessment_gathering.hpp"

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

// --- Gathering on this machine -------------------------------------------------------------------
//
// With the proxy daemon's own parameters (the host sources of this machine, Kerberos off, its
// access token as the trusted identity token), its Info level of logging into a discarding sink,
// and the metadata services at loopback ports of this machine, never at the link-local address.

// The daemon's access token: an unsigned JWT of the usual size, valid for an hour.
std::string access_token() {
  auto now = std::chrono::duration_cast<std::chrono::seconds>(
                 std::chrono::system_clock::now().time_since_epoch())
                 .count();
  std::string header = R"({"alg":"RS256","kid":"key-1","typ":"JWT"})";
  std::string claims = fmt::format(
      R"({{"iss":"https://tenant.id.example.com","sub":"user-1234","aud":["jxd"],"iat":{},)"
      R"("exp":{},"scope":"{}"}})",
      now, now + 3600, std::string(600, 's'));
  return kestro::encode_base64url_unpadded(header) + "." +
         kestro::encode_base64url_unpadded(claims) + "." +
         kestro::encode_base64url_unpadded(std::string(256, '\x5a'));  // an RS256 signature's size
}

AssessmentGatheringParameters daemon_parameters() {
  static const auto provider = [] {
    auto p = std::make_shared<kestro::desktop::ProxyDaemonTokenProvider>("/nonexistent",
                                                                         kestro::system_clocks());
    auto token = kestro::controlplane::KestroIdpAccessToken::parse(
        access_token(), kestro::system_clocks()->wall_now());
    if (!token) {
      std::fprintf(stderr, "the benchmark's access token: %s\n", token.error().message().c_str());
      std::exit(1);
    }
    p->set_auth_state({kestro::desktop::ProxyDaemonAuthState::Kind::HasToken, std::move(*token)});
    return p;
  }();
  auto trusted = std::make_shared<kestro::desktop::ProxyDaemonTrustedToken>();
  trusted->bind(provider);
  return kestro::desktop::proxy_daemon_gathering_parameters(std::move(trusted));
}

[[noreturn]] void fail_setup(const char* what) {
  std::perror(what);
  std::exit(1);
}

// A loopback socket bound to a free port.
int bound_loopback_socket(uint16_t& port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) fail_setup("socket");
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof address;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), size) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size) != 0)
    fail_setup("bind");
  port = ntohs(address.sin_port);
  return fd;
}

// A port of this machine where nothing listens: every probe is refused at once, as on a machine
// where the link-local address answers a connection attempt with a reset or has no route.
std::string refusing_host() {
  uint16_t port = 0;
  ::close(bound_loopback_socket(port));
  return "127.0.0.1:" + std::to_string(port);
}

// A loopback listener that accepts every connection and never reads or answers: every probe runs
// into its deadline, as on a machine where what is sent to the link-local address is dropped.
class SilentListener {
 public:
  SilentListener() {
    uint16_t port = 0;
    fd_ = bound_loopback_socket(port);
    if (::listen(fd_, 64) != 0) fail_setup("listen");
    host_ = "127.0.0.1:" + std::to_string(port);
    thread_ = std::thread([this] {
      for (;;) {
        int connection = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (connection < 0) {
          if (errno == EINTR || errno == ECONNABORTED) continue;
          return;  // the listener was shut down
        }
        std::lock_guard lock(mutex_);
        held_.push_back(connection);
      }
    });
  }
  ~SilentListener() {
    ::shutdown(fd_, SHUT_RDWR);
    thread_.join();
    ::close(fd_);
    for (int connection : held_) ::close(connection);
  }
  const std::string& host() const { return host_; }
  size_t accepted() {
    std::lock_guard lock(mutex_);
    return held_.size();
  }

 private:
  int fd_ = -1;
  std::string host_;
  std::thread thread_;
  std::mutex mutex_;
  std::vector<int> held_;
};

SilentListener& silent_listener() {
  static SilentListener listener;
  return listener;
}

// The benchmarks' argument: how the metadata services fail.
enum MetadataServices : int64_t { kRefused = 0, kSilent = 1 };

MetadataEndpoints metadata_endpoints(benchmark::State& state) {
  bool silent = state.range(0) == kSilent;
  state.SetLabel(silent ? "metadata silent (deadlines)" : "metadata refused");
  std::string host = silent ? silent_listener().host() : refusing_host();
  return MetadataEndpoints{host, host};
}

// The system clocks with the monotonic clock moved on at will: a platform determination more
// than a minute old without waiting a minute.
class ShiftableClocks final : public kestro::Clocks {
 public:
  kestro::SystemTime wall_now() const noexcept override { return base_->wall_now(); }
  kestro::MonotonicTime monotonic_now() const noexcept override {
    return base_->monotonic_now() + shift();
  }
  kestro::BootTime boot_now() const noexcept override { return base_->boot_now(); }
  boost::asio::awaitable<bool> sleep_until(kestro::MonotonicTime deadline) const override {
    return base_->sleep_until(deadline - shift());
  }
  void wait_until(const boost::asio::any_io_executor& executor, kestro::MonotonicTime deadline,
                  boost::asio::cancellation_slot slot, WaitDone done) const override {
    base_->wait_until(executor, deadline - shift(), slot, std::move(done));
  }
  void advance(std::chrono::nanoseconds by) { shift_ns_.fetch_add(by.count()); }

 private:
  std::chrono::nanoseconds shift() const { return std::chrono::nanoseconds(shift_ns_.load()); }
  std::shared_ptr<const kestro::Clocks> base_ = kestro::system_clocks();
  std::atomic<int64_t> shift_ns_{0};
};

template <class T>
T run_on(boost::asio::io_context& io, boost::asio::awaitable<T> task) {
  std::optional<T> out;
  boost::asio::co_spawn(io, std::move(task), [&](std::exception_ptr error, T value) {
    if (error) std::rethrow_exception(error);
    out.emplace(std::move(value));
  });
  io.restart();
  io.run();
  return std::move(*out);
}

// The process's cell as `AssessmentGathererCell::process_wide` makes it, over `endpoints`.
AssessmentGathererCell::Making gatherer_maker(MetadataEndpoints endpoints,
                                              std::shared_ptr<MetadataClient> client) {
  return [endpoints, client](const AssessmentGatheringParameters& parameters) {
    return create_assessment_gatherer(parameters, endpoints, client,
                                      kestro::cli::process_environment());
  };
}

std::optional<TimestampedPid> this_process() {
  return TimestampedPid{static_cast<uint32_t>(::getpid()), 0};
}

// What every gathering here must give on this machine: the host facts and the identity token,
// and no cloud part.
void check_gathered(benchmark::State& state, const Assessments& pair) {
  const auto& workload = pair.workload_assessment;
  if (!workload || !workload->host || workload->host->hostname.empty() ||
      !workload->host->network_interfaces)
    state.SkipWithError("the run gathered no host facts");
  else if (!pair.agent_assessment.oidc)
    state.SkipWithError("the run carried no identity token");
  else if (pair.agent_assessment.aws || pair.agent_assessment.azure)
    state.SkipWithError("the run found a cloud platform");
}

// A gathering of the host facts while the cache holds them: one read lock and a copy.
void BM_CachedHostFacts(benchmark::State& state) {
  boost::asio::io_context io;
  auto cache = AssessmentCache::create();
  auto parameters = daemon_parameters();
  benchmark::DoNotOptimize(run_on(io, gather_host_assessment(parameters, *cache)));
  for (auto _ : state) {
    auto host = run_on(io, gather_host_assessment(parameters, *cache));
    benchmark::DoNotOptimize(host);
  }
}
BENCHMARK(BM_CachedHostFacts);

// The first gathering run of a process on a machine without cloud metadata: the metadata
// client, the process's gatherer with its platform determination (both probes), then the
// workload-side run with the host facts read from the system and the other stages. Target:
// 10 ms of wall time with the probes refused; silent services hold the run for the EC2 probe's
// deadline (200 ms).
void BM_ColdGatheringRun(benchmark::State& state) {
  boost::asio::io_context io;
  auto parameters = daemon_parameters();
  MetadataEndpoints endpoints = metadata_endpoints(state);
  kestro::credentials::SharedAssessments last;
  for (auto _ : state) {
    auto client = MetadataClient::create(kestro::system_clocks());
    AssessmentGathererCell cell(gatherer_maker(endpoints, client));
    kestro::proxy::GatheringRun run(cell, AssessmentCache::create(),
                                    kestro::cli::process_environment());
    last = run_on(io, run.gather(this_process(), nullptr, parameters));
  }
  check_gathered(state, last->assessments);
}
BENCHMARK(BM_ColdGatheringRun)
    ->Arg(kRefused)
    ->Arg(kSilent)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

// What a first request to a new host pays for its assessments once the process's gatherer
// exists: the proxy's gathering run (`GatheringRun::gather`: the agent stages, the host facts,
// the client process step, the cloud parts copied, the cache-key forms of the new set), the host
// facts cached or, for the first request of the process, read from the system; with
// `kReportTexts` also the two report texts of the GetPolicy request. Target: 2 ms.
template <bool kHostFactsCached, bool kReportTexts>
void BM_FirstRequest(benchmark::State& state) {
  boost::asio::io_context io;
  auto parameters = daemon_parameters();
  AssessmentGathererCell cell(
      gatherer_maker(metadata_endpoints(state), MetadataClient::create(kestro::system_clocks())));
  auto cache = AssessmentCache::create();
  kestro::proxy::GatheringRun warm(cell, cache, kestro::cli::process_environment());
  run_on(io, warm.gather(this_process(), nullptr, parameters));  // the gatherer, the host slot
  kestro::credentials::SharedAssessments last;
  for (auto _ : state) {
    kestro::proxy::GatheringRun run(cell, kHostFactsCached ? cache : AssessmentCache::create(),
                                    kestro::cli::process_environment());
    last = run_on(io, run.gather(this_process(), nullptr, parameters));
    if constexpr (kReportTexts) {
      std::string workload = WorkloadAssessment::to_json_string(last->assessments);
      std::string agent = AgentAssessment::to_json_string(last->assessments);
      benchmark::DoNotOptimize(workload);
      benchmark::DoNotOptimize(agent);
    }
  }
  check_gathered(state, last->assessments);
}
BENCHMARK(BM_FirstRequest<true, false>)
    ->Name("BM_FirstRequest/host_facts_cached")
    ->Arg(kRefused)
    ->UseRealTime()
    ->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_FirstRequest<true, true>)
    ->Name("BM_FirstRequest/host_facts_cached/report_texts")
    ->Arg(kRefused)
    ->UseRealTime()
    ->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_FirstRequest<false, false>)
    ->Name("BM_FirstRequest/host_facts_read")
    ->Arg(kRefused)
    ->UseRealTime()
    ->Unit(benchmark::kMicrosecond);

// What every later request of a client pays for its assessments: the same run again, which
// gathers what the one before gathered and so gives the set it gave, key forms and all, without
// making them again; then the credentials-cache key of a request carrying it.
void BM_RepeatedGathering(benchmark::State& state) {
  boost::asio::io_context io;
  auto parameters = daemon_parameters();
  AssessmentGathererCell cell(
      gatherer_maker(metadata_endpoints(state), MetadataClient::create(kestro::system_clocks())));
  kestro::proxy::GatheringRun run(cell, AssessmentCache::create(),
                                  kestro::cli::process_environment());
  kestro::credentials::SharedAssessments first =
      run_on(io, run.gather(this_process(), nullptr, parameters));
  kestro::credentials::SharedAssessments last;
  for (auto _ : state) {
    last = run_on(io, run.gather(this_process(), nullptr, parameters));
    kestro::credentials::CredentialsCacheKey key("directive-1", last, nullptr);
    benchmark::DoNotOptimize(key);
  }
  if (last != first) state.SkipWithError("the repeated run made a new set");
  check_gathered(state, last->assessments);
}
BENCHMARK(BM_RepeatedGathering)->Arg(kRefused)->UseRealTime()->Unit(benchmark::kMicrosecond);

// The first request after a minute in which no platform was found: its run determines the
// platform again (both probes) before the stages, the host facts cached. `probes`: connections
// the silent services accepted per run.
void BM_FirstRequestAfterPlatformRecheck(benchmark::State& state) {
  boost::asio::io_context io;
  auto parameters = daemon_parameters();
  auto clocks = std::make_shared<ShiftableClocks>();
  AssessmentGathererCell cell(
      gatherer_maker(metadata_endpoints(state), MetadataClient::create(clocks)));
  kestro::proxy::GatheringRun run(cell, AssessmentCache::create(),
                                  kestro::cli::process_environment());
  run_on(io, run.gather(this_process(), nullptr, parameters));
  size_t accepted_before = silent_listener().accepted();
  kestro::credentials::SharedAssessments last;
  for (auto _ : state) {
    clocks->advance(CloudPlatformDetector::kRecheckInterval.to_chrono() + std::chrono::seconds(1));
    last = run_on(io, run.gather(this_process(), nullptr, parameters));
  }
  if (state.range(0) == kSilent)
    state.counters["probes"] =
        benchmark::Counter(static_cast<double>(silent_listener().accepted() - accepted_before),
                           benchmark::Counter::kAvgIterations);
  check_gathered(state, last->assessments);
}
BENCHMARK(BM_FirstRequestAfterPlatformRecheck)
    ->Arg(kRefused)
    ->Arg(kSilent)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  // The daemon's level; the lines themselves go nowhere.
  kestro::log::install(
      {kestro::log::LevelFilter::Info, {std::make_shared<spdlog::sinks::null_sink_mt>()}, {}});
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  kestro::log::uninstall();
  return 0;
}
