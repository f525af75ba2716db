// Listeners of a process that has run out of descriptors: the IPC listener of the daemons and the
// login's callback server on 127.0.0.1. A client waits in the backlog while the descriptor limit
// is at the lowest free descriptor, so that every accept fails at once; each case runs three
// seconds of real time like that and reports the CPU the process used meanwhile ("cpu_s"), the
// log lines written ("log_lines", all levels) and whether the waiting client was served once the
// limit was back ("served"). A listener that spins shows a core's worth of CPU and a line per
// attempt; one that backs off, a few dozen attempts at most.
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
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>

#include "desktop/ipc.hpp"
#include "openid_client/exchange.hpp"
#include "testing/log_capture.hpp"
#include "testing/oidc/oidc_stub.hpp"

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

// Connects `client` (made beforehand) with `connect` once no descriptor is left, holds that for
// `kStarved`, restores the limit and reports on `state`. `request` is then sent and must bring a
// line back.
template <class Connect>
void starve(benchmark::State& state, testing::LogCapture& logs, int client, Connect connect,
            std::string_view request) {
  rlimit old{};
  ::getrlimit(RLIMIT_NOFILE, &old);
  int lowest = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  ::close(lowest);
  rlimit low = old;
  low.rlim_cur = static_cast<rlim_t>(lowest);
  const size_t lines_before = logs.lines().size();
  const double cpu_before = cpu_seconds();
  ::setrlimit(RLIMIT_NOFILE, &low);
  const bool connected = connect();
  std::this_thread::sleep_for(kStarved);
  const double cpu = cpu_seconds() - cpu_before;
  const size_t lines = logs.lines().size() - lines_before;
  ::setrlimit(RLIMIT_NOFILE, &old);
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

BENCHMARK(BM_IpcListenerWithoutDescriptors)->Iterations(1)->UseRealTime()->Unit(benchmark::kSecond);
BENCHMARK(BM_LoginCallbackServerWithoutDescriptors)
    ->Iterations(1)
    ->UseRealTime()
    ->Unit(benchmark::kSecond);

}  // namespace

BENCHMARK_MAIN();
