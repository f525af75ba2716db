// A process that has run out of descriptors: the IPC listener of the daemons and the login's
// callback server on 127.0.0.1, and the proxy daemon's global command queue reconnecting to its
// control plane. For a listener, a client waits in the backlog while the descriptor limit is at
// the lowest free descriptor, so that every accept fails at once; for the queue, its control
// plane has gone and every reconnection fails at once (the trust anchors cannot be read). Each
// case runs three seconds of real time like that and reports the CPU the process used meanwhile
// ("cpu_s"), the log lines written ("log_lines", all levels) and whether the waiting client was
// served, or the queue connected again, once the limit was back ("served"; "recovery_s": how long
// the queue took after the limit and its control plane were back; "attempts": its reconnections
// that failed at the trust anchors meanwhile). One that spins shows a core's
// worth of CPU and a line per attempt; one that backs off, a few dozen attempts at most.
//
// Run alone (it lowers the limit of its whole process), one iteration each:
//   build/default/bench/emfile_bench --benchmark_counters_tabular=true

#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>

#include "assessment/gathering_run.hpp"
#include "assessment/metadata.hpp"
#include "base/cli.hpp"
#include "control_plane/fake_control_plane.hpp"
#include "controlplane/client/command_queue.hpp"
#include "controlplane/transport/connection_slot.hpp"
#include "controlplane/tokens/token_provider.hpp"
#include "desktop/ipc/ipc.hpp"
#include "openid_client/exchange.hpp"
#include "testing/fake_clocks.hpp"
#include "testing/log_capture.hpp"
#include "testing/metadata_stub.hpp"
#include "oidc/oidc_stub.hpp"
#include "testing/test_ca.hpp"

namespace {

using namespace kestro;
namespace asio = boost::asio;

constexpr auto kStarved = std::chrono::seconds(3);

double cpu_seconds() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  auto secs = [](const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; };
  return secs(usage.ru_utime) + secs(usage.ru_stime);
}

// Whether `fd` has a line feed to read within five seconds; what came is appended to `out`.
bool reply_within(int fd, std::string& out) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  char buf[4096];
  while (out.find('\n') == std::string::npos) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    pollfd ready{fd, POLLIN, 0};
    if (::poll(&ready, 1, 100) <= 0) continue;
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) return false;
    out.append(buf, static_cast<size_t>(n));
  }
  return true;
}

// The process's descriptor limit lowered to its lowest free descriptor while it lives: every
// descriptor the process opens meanwhile fails with EMFILE.
class NoDescriptorsLeft {
 public:
  NoDescriptorsLeft() {
    ::getrlimit(RLIMIT_NOFILE, &old_);
    int lowest = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    ::close(lowest);
    rlimit low = old_;
    low.rlim_cur = static_cast<rlim_t>(lowest);
    ::setrlimit(RLIMIT_NOFILE, &low);
  }
  ~NoDescriptorsLeft() { restore(); }
  void restore() {
    if (restored_) return;
    ::setrlimit(RLIMIT_NOFILE, &old_);
    restored_ = true;
  }

 private:
  rlimit old_{};
  bool restored_ = false;
};

// Connects `client` (made beforehand) with `connect` once no descriptor is left, holds that for
// `kStarved`, restores the limit and reports on `state`. `request` is then sent and must bring a
// line back.
template <class Connect>
void starve(benchmark::State& state, testing::LogCapture& logs, int client, Connect connect,
            std::string_view request) {
  const size_t lines_before = logs.lines().size();
  const double cpu_before = cpu_seconds();
  NoDescriptorsLeft starved;
  const bool connected = connect();
  std::this_thread::sleep_for(kStarved);
  const double cpu = cpu_seconds() - cpu_before;
  const size_t lines = logs.lines().size() - lines_before;
  starved.restore();
  std::string reply;
  const bool served = connected &&
                      ::send(client, request.data(), request.size(), MSG_NOSIGNAL) ==
                          static_cast<ssize_t>(request.size()) &&
                      reply_within(client, reply);
  ::close(client);
  state.counters["cpu_s"] = cpu;
  state.counters["log_lines"] = static_cast<double>(lines);
  state.counters["served"] = served ? 1 : 0;
  if (!served) state.SkipWithError("the waiting client was not served afterwards");
}

void BM_IpcListenerWithoutDescriptors(benchmark::State& state) {
  testing::LogCapture logs(log::LevelFilter::Trace);
  char name[] = "/tmp/emfile-bench-XXXXXX";
  const std::filesystem::path dir = ::mkdtemp(name);
  const std::filesystem::path path = dir / "listener";
  for (auto _ : state) {
    asio::io_context io;
    auto listener = desktop::IpcListener::bind(io.get_executor(), path);
    if (!listener) {
      state.SkipWithError(listener.error().message().c_str());
      break;
    }
    asio::co_spawn(
        io, (*listener)->serve([](std::string) -> asio::awaitable<Result<desktop::IpcLineReply>> {
          desktop::IpcLineReply reply;
          reply.lines = {"\"pong\""};
          co_return reply;
        }),
        asio::detached);
    std::thread thread([&] { io.run(); });
    int client = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
    starve(
        state, logs, client,
        [&] { return ::connect(client, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0; },
        "\"ping\"\n");
    io.stop();
    thread.join();
  }
  std::filesystem::remove_all(dir);
}

void BM_LoginCallbackServerWithoutDescriptors(benchmark::State& state) {
  testing::LogCapture logs(log::LevelFilter::Trace);
  testing::OidcStub stub(static_cast<int64_t>(std::time(nullptr)));
  for (auto _ : state) {
    asio::io_context io;
    auto guard = asio::make_work_guard(io);
    std::thread thread([&] { io.run(); });
    openid_client::OpenIdAuthCodeExchange::StartOptions options;
    options.issuer_url = stub.issuer();
    options.client_id = "kestro:prod:tenant-1:user_identity:oidc:login";
    options.user_agent = "KestroDesktop/bench";
    options.http_settings.extra_root_pems = {stub.ca_pem()};
    options.http_settings.proxy = http::ProxyMatcher();
    auto started =
        asio::co_spawn(io, openid_client::OpenIdAuthCodeExchange::start(io.get_executor(), options),
                       asio::use_future)
            .get();
    if (!started) {
      state.SkipWithError(started.error().message().c_str());
      guard.reset();
      io.stop();
      thread.join();
      break;
    }
    int client = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(started->port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    starve(
        state, logs, client,
        [&] { return ::connect(client, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0; },
        "GET /assets/none HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
    started->exchange->cancellation()->cancel();
    guard.reset();
    io.stop();
    thread.join();
  }
}

// The queue's token: a fixed issuer, so that the tenancy is known without a login.
class FixedIssuer final : public controlplane::TokenProviding {
 public:
  asio::awaitable<Result<std::optional<controlplane::CloudAccessToken>>> try_get_token() override {
    co_return std::optional<controlplane::CloudAccessToken>(
        controlplane::CloudAccessToken(controlplane::KestroIdpAccessToken{
            "tok.en", controlplane::UtcSeconds{}, {"https://acme.id.kestro.test", 0}}));
  }
};

// Polls `p` every millisecond for up to `limit`; whether it held.
template <class Predicate>
bool within(std::chrono::milliseconds limit, Predicate p) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (p()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return p();
}

// The global command queue against the fake control plane on loopback (the tenant's endpoint
// resolved there), gathering from a loopback metadata stub. Once connected, the control plane
// goes away and the queue's first reconnection has failed; then no descriptor is left for
// `kStarved`, during which every attempt fails at its trust anchors; then the limit and the
// control plane come back and the queue must connect again within 15 s.
void BM_ControlPlaneReconnectWithoutDescriptors(benchmark::State& state) {
  testing::LogCapture logs(log::LevelFilter::Trace);
  constexpr const char* kEndpointHost = "acme.ec.kestro.test";
  testing::TestCa ca;
  testing::TempDir dir;
  auto leaf = ca.issue_for({kEndpointHost, "localhost"});
  testing::FakeControlPlane::Options server_options;
  server_options.cert_file = dir.write("server.pem", leaf.chain_pem).string();
  server_options.key_file = dir.write("server.key", leaf.key_pem).string();
  testing::FakeControlPlane server(server_options);
  testing::ScriptedReply hang;
  hang.hang = true;
  server.script("GetCommands", hang);
  auto metadata = testing::MetadataStub::start();
  const std::string metadata_host = metadata->host();
  assessment::AssessmentGathererCell gatherers(
      [metadata_host](const assessment::AssessmentGatheringParameters& parameters) {
        auto client = assessment::MetadataClient::create(std::make_shared<testing::FakeClocks>());
        return assessment::create_assessment_gatherer(
            parameters, assessment::MetadataEndpoints{metadata_host, metadata_host},
            std::move(client), std::make_shared<cli::MapEnvironment>());
      });
  for (auto _ : state) {
    asio::io_context io;
    auto guard = asio::make_work_guard(io);
    std::thread thread([&] { io.run(); });
    controlplane::CommandQueueEnvironment env;
    env.connect.proxies = [] { return http::ProxyMatcher(); };
    const uint16_t port = server.port();
    env.connect.resolve =
        [port](std::string host,
               uint16_t) -> asio::awaitable<Result<std::vector<asio::ip::tcp::endpoint>>> {
      if (host != kEndpointHost) co_return fail("unknown host " + host);
      co_return std::vector<asio::ip::tcp::endpoint>{
          asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), port)};
    };
    env.gatherers = &gatherers;
    controlplane::ControlPlaneConnectionSettings settings;
    settings.root_store_filepath = dir.write("ca.pem", ca.certificate_pem()).string();
    auto control = std::make_shared<controlplane::ControlChannel>(1);
    controlplane::CommandQueueStarter starter(io.get_executor(), env);
    auto queue = starter.start_global_command_queue(
        std::make_shared<controlplane::DefaultControlPlaneClient>(),
        std::make_shared<FixedIssuer>(),
        std::make_shared<assessment::AssessmentGatheringParameters>(), settings, control);
    auto finish = [&] {
      (void)control->try_send(true);
      queue.wait_for(std::chrono::seconds(5));
      guard.reset();
      io.stop();
      thread.join();
    };
    if (!within(std::chrono::seconds(15), [&] { return server.open_command_streams() == 1; })) {
      state.SkipWithError("the queue did not connect");
      finish();
      break;
    }
    server.stop();
    auto failed_attempts = [&] {
      auto lines = logs.lines();
      return std::count_if(lines.begin(), lines.end(), [](const std::string& l) {
        return l.find("failed to connect to") != std::string::npos;
      });
    };
    if (!within(std::chrono::seconds(15), [&] { return failed_attempts() > 0; })) {
      state.SkipWithError("the queue's reconnection did not fail");
      finish();
      break;
    }
    const size_t lines_before = logs.lines().size();
    const double cpu_before = cpu_seconds();
    NoDescriptorsLeft starved;
    std::this_thread::sleep_for(kStarved);
    const double cpu = cpu_seconds() - cpu_before;
    const auto during = logs.lines();
    const size_t lines = during.size() - lines_before;
    const auto attempts =
        std::count_if(during.begin() + static_cast<std::ptrdiff_t>(lines_before), during.end(),
                      [](const std::string& l) {
                        return l.find("unable to build root store") != std::string::npos;
                      });
    const bool alive = queue.wait_for(std::chrono::seconds(0)) == std::future_status::timeout;
    starved.restore();
    server.restart();
    const auto back = std::chrono::steady_clock::now();
    const bool served = alive && within(std::chrono::seconds(15),
                                        [&] { return server.open_command_streams() == 1; });
    state.counters["cpu_s"] = cpu;
    state.counters["log_lines"] = static_cast<double>(lines);
    state.counters["attempts"] = static_cast<double>(attempts);
    state.counters["served"] = served ? 1 : 0;
    state.counters["recovery_s"] =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - back).count();
    finish();
    if (!served) state.SkipWithError(alive ? "the queue did not connect again" : "the queue ended");
  }
}

BENCHMARK(BM_IpcListenerWithoutDescriptors)->Iterations(1)->UseRealTime()->Unit(benchmark::kSecond);
BENCHMARK(BM_LoginCallbackServerWithoutDescriptors)
    ->Iterations(1)
    ->UseRealTime()
    ->Unit(benchmark::kSecond);
BENCHMARK(BM_ControlPlaneReconnectWithoutDescriptors)
    ->Iterations(1)
    ->UseRealTime()
    ->Unit(benchmark::kSecond);

}  // namespace

BENCHMARK_MAIN();
