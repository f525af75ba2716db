// What a `ReportEvents` call costs the calling process, through our bridge against a native
// gRPC channel, with the fake control plane in a process of its own (forked at start, before any
// thread), so that only the caller's CPU is counted.
//
// - Bridge: `DefaultControlPlaneClient::report_events` as the event reporter makes it, one call
//   after another on the runtime's main context (two workers, as the proxy of the load row has),
//   over our connector, TLS stream, socket-pair relay and fd channel.
// - Native: the generated stub's asynchronous call on `grpc::CreateChannel` with
//   `SslCredentials`, one call after another on the same context, completed through the same
//   completion-queue thread as the bridge's calls, to the same server: the difference is the
//   transport alone.
// - The batch text is `{"count":N,"events":[...]}` of N access events of about 1,150 bytes each
//   (48 to 50 is what the load row's keep-alive c=32 cell sends: about 55 KB).
//
// Each iteration runs a round of calls of each in turn. Counters per call: the caller's CPU
// (getrusage of the whole process: io threads, gRPC's threads), its voluntary context switches,
// and calls/s, for both and their ratio.
//
//   REPORT_EVENTS_SERVER_CPUS=6 taskset -c 4,5 build/default/bench/report_events_bench
//
// (the forked server inherits the caller's CPUs unless `REPORT_EVENTS_SERVER_CPUS`, a CPU list as
// taskset takes it, pins it elsewhere; `REPORT_EVENTS_ONLY=bridge` or `native` runs one side
// alone, for a profile).

#include <benchmark/benchmark.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/use_future.hpp>
#include <fmt/format.h>

#include "base/runtime.hpp"
#include "control_plane/fake_control_plane.hpp"
#include "control_plane/test_pki.hpp"
#include "controlplane/transport/channel.hpp"
#include "controlplane/client/client_default.hpp"
#include "controlplane/transport/grpc_bridge.hpp"
#include "controlplane/payload/payload_events.hpp"
#include "controlplane/proto/kestro.grpc.pb.h"
#include "controlplane/proto/kestro.pb.h"
#include "test_channels.hpp"

namespace {

namespace cp = kestro::controlplane;
namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

uint16_t g_port = 0;
// REPORT_EVENTS_ONLY=bridge or native runs one side alone (for a profile of it).
enum class Sides { Both, Bridge, Native } g_sides = Sides::Both;

// An access event's compact text of about 1,150 bytes, numbered so that no two are alike.
std::string event_text(size_t i) {
  return fmt::format(
      R"({{"id":"{:08x}-5d1c-4c6e-9f3b-2a7e01c4d9b{}","timestamp":"2026-12-16T10:{:02}:{:02}.{:06}Z",)"
      R"("kind":"injected","client":{{"workload_id":"cw-1","name":"load","process":"/usr/bin/curl",)"
      R"("pid":{},"user":"developer"}},"target":{{"workload_id":"wl-1","name":"nginx","host":"localhost",)"
      R"("port":8443,"tls":true,"protocol":"http"}},"request":{{"method":"GET","path":"/bench/{}",)"
      R"("query":"","http_version":"HTTP/1.1","headers":{{"host":"localhost:8443","user-agent":"load_driver/1.0",)"
      R"("accept":"*/*","x-request-id":"{:016x}"}},"body_bytes":0}},"response":{{"status":200,)"
      R"("headers":{{"content-type":"text/plain","content-length":"20","server":"nginx","date":"Wed, 16 Dec 2026 10:00:00 GMT"}},)"
      R"("body_bytes":20,"duration_ms":{}}},"directive":{{"id":"load-1","resource_set_id":"rs-1","version":"1.0.0",)"
      R"("action":"forward","filters":[{{"kind":"inject","target":"header","name":"x-api-key","credential":"API_KEY",)"
      R"("outcome":"applied"}}]}},"tls":{{"client_version":"TLSv1.3","upstream_version":"TLSv1.3",)"
      R"("cipher":"TLS_AES_256_GCM_SHA384","sni":"localhost","resumed":false}},"agent":{{"assessment":"{}"}},)"
      R"("notes":"{}"}})",
      i * 2654435761u, i % 10, i % 60, (i * 7) % 60, i * 131 % 1000000, 4000 + i % 1000, i,
      i * 0x9e3779b97f4a7c15ull, 1 + i % 7, std::string(64, 'a' + i % 26), std::string(16, 'n'));
}

std::string batch_text(size_t events) {
  std::vector<cp::EventJson> all;
  for (size_t i = 0; i < events; ++i) all.push_back(cp::EventJson{event_text(i)});
  return cp::events_batch_text(all).text;
}

double cpu_seconds(const rusage& u) {
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// The calling process's CPU, voluntary switches and wall time over a stretch of calls.
struct Meter {
  rusage start_usage{};
  Clock::time_point start_time;
  void start() {
    getrusage(RUSAGE_SELF, &start_usage);
    start_time = Clock::now();
  }
  struct Taken {
    double cpu = 0, wall = 0, switches = 0;
  };
  Taken take() const {
    rusage now{};
    getrusage(RUSAGE_SELF, &now);
    return {cpu_seconds(now) - cpu_seconds(start_usage),
            std::chrono::duration<double>(Clock::now() - start_time).count(),
            static_cast<double>(now.ru_nvcsw - start_usage.ru_nvcsw)};
  }
};

struct Totals {
  double cpu = 0, wall = 0, switches = 0, calls = 0;
  // Returns the stretch's wall time.
  double add(const Meter::Taken& t, double n) {
    cpu += t.cpu;
    wall += t.wall;
    switches += t.switches;
    calls += n;
    return t.wall;
  }
};

struct Rig {
  std::unique_ptr<kestro::Runtime> runtime;
  std::shared_ptr<cp::DefaultControlPlaneClient> client;
  std::unique_ptr<kestro::TavelCommander::Stub> native;

  Rig() {
    kestro::RuntimeOptions options;
    options.worker_threads = 2;
    auto made = kestro::Runtime::create(options);
    if (!made) std::abort();
    runtime = std::move(*made);
    auto channel =
        kestro::bench::open_test_channel(*runtime, fmt::format("https://localhost:{}", g_port));
    auto holder = std::make_shared<cp::ConnectionHolder>();
    holder->channel.emplace(
        std::move(channel),
        []() -> asio::awaitable<std::optional<std::string>> { co_return "load.token"; });
    client = std::make_shared<cp::DefaultControlPlaneClient>(holder);

    native = kestro::bench::native_test_stub(g_port);
  }
};

Rig& rig() {
  static auto* r = new Rig();
  return *r;
}

// `calls` reports one after another on the main context, as the reporter makes them.
void bridge_round(Rig& r, const std::string& text, int calls) {
  auto failures = kestro::spawn(
                      r.runtime->executor(),
                      [](cp::ControlPlaneClient* client, const std::string* text,
                         int calls) -> asio::awaitable<int> {
                        int failed = 0;
                        for (int i = 0; i < calls; ++i) {
                          std::string copy = *text;  // the reporter's batch text, moved in
                          auto sent = co_await client->report_events(std::move(copy));
                          if (!sent) ++failed;
                        }
                        co_return failed;
                      }(r.client.get(), &text, calls),
                      asio::use_future)
                      .get();
  if (failures != 0) std::abort();
}

// The same calls on the native channel, with the same completion path as the bridge's: the
// process-wide completion-queue thread, its tag posted back to the main context. (The callback
// API would add gRPC's own pool of polling threads, which then poll the bridge's descriptor too.)
struct NativeCall {
  grpc::ClientContext context;
  kestro::EventResponse response;
  grpc::Status status;
  std::unique_ptr<grpc::ClientAsyncResponseReader<kestro::EventResponse>> reader;
};

void native_round(Rig& r, const std::string& text, int calls) {
  auto failures = kestro::spawn(
                      r.runtime->executor(),
                      [](kestro::TavelCommander::Stub* stub, const std::string* text,
                         int calls) -> asio::awaitable<int> {
                        int failed = 0;
                        for (int i = 0; i < calls; ++i) {
                          auto call = std::make_shared<NativeCall>();
                          call->context.set_deadline(std::chrono::system_clock::now() +
                                                     std::chrono::seconds(30));
                          call->context.AddMetadata("authorization", "Bearer load.token");
                          kestro::EventRequests request;
                          request.set_events(*text);
                          call->reader = stub->PrepareAsyncReportEvents(
                              &call->context, request, cp::CompletionThreads::queue());
                          call->reader->StartCall();
                          // The context as a handle that keeps the whole call alive.
                          std::shared_ptr<grpc::ClientContext> context(call, &call->context);
                          const bool ok =
                              co_await cp::await_queue(context, call, [&call](void* tag) {
                                call->reader->Finish(&call->response, &call->status, tag);
                              });
                          if (!ok || !call->status.ok()) ++failed;
                        }
                        co_return failed;
                      }(r.native.get(), &text, calls),
                      asio::use_future)
                      .get();
  if (failures != 0) std::abort();
}

// Argument: events per batch.
void BM_ReportEvents_BridgeVsNative(benchmark::State& state) {
  Rig& r = rig();
  const std::string text = batch_text(static_cast<size_t>(state.range(0)));
  constexpr int kRound = 200;
  if (g_sides != Sides::Native) bridge_round(r, text, 20);  // warm
  if (g_sides != Sides::Bridge) native_round(r, text, 20);
  Totals bridge, native;
  for (auto _ : state) {
    Meter m;
    double wall = 0;
    if (g_sides != Sides::Native) {
      m.start();
      bridge_round(r, text, kRound);
      wall += bridge.add(m.take(), kRound);
    }
    if (g_sides != Sides::Bridge) {
      m.start();
      native_round(r, text, kRound);
      wall += native.add(m.take(), kRound);
    }
    state.SetIterationTime(wall);
  }
  state.counters["text_bytes"] = static_cast<double>(text.size());
  // Only the sides that ran, and their ratio only when both did.
  auto report = [&state](const char* side, const Totals& t) {
    if (t.calls == 0) return;
    state.counters[fmt::format("{}_cpu_us", side)] = t.cpu / t.calls * 1e6;
    state.counters[fmt::format("{}_vcsw", side)] = t.switches / t.calls;
    state.counters[fmt::format("{}_calls/s", side)] = t.calls / t.wall;
  };
  report("bridge", bridge);
  report("native", native);
  if (bridge.calls > 0 && native.calls > 0) {
    state.counters["cpu_ratio"] = (bridge.cpu / bridge.calls) / (native.cpu / native.calls);
  }
}
BENCHMARK(BM_ReportEvents_BridgeVsNative)
    ->ArgName("events")
    ->Arg(48)
    ->Arg(3)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

// A CPU list as taskset takes it ("6", "4,5", "4-7"), or nothing when it is malformed.
std::optional<cpu_set_t> cpu_list(std::string_view list) {
  cpu_set_t set;
  CPU_ZERO(&set);
  auto number = [&list](size_t& at) -> std::optional<int> {
    size_t start = at;
    int n = 0;
    while (at < list.size() && list[at] >= '0' && list[at] <= '9' && n < CPU_SETSIZE) {
      n = n * 10 + (list[at++] - '0');
    }
    if (at == start || n >= CPU_SETSIZE) return std::nullopt;
    return n;
  };
  for (size_t at = 0;;) {
    auto first = number(at);
    if (!first) return std::nullopt;
    auto last = first;
    if (at < list.size() && list[at] == '-') last = number(++at);
    if (!last || *last < *first) return std::nullopt;
    for (int cpu = *first; cpu <= *last; ++cpu) CPU_SET(cpu, &set);
    if (at == list.size()) return set;
    if (list[at++] != ',') return std::nullopt;
  }
}

// The fake control plane in the child, on `cpus` when given: answers every ReportEvents until
// the parent is gone (its end of the pipe closes).
[[noreturn]] void serve_child(int port_out, int parent_alive,
                              const std::optional<cpu_set_t>& cpus) {
  if (cpus) sched_setaffinity(0, sizeof *cpus, &*cpus);
  kestro::testing::FakeControlPlane::Options counting_only;
  counting_only.record_calls = false;
  kestro::testing::FakeControlPlane server(counting_only);
  server.script("ReportEvents", kestro::testing::ScriptedReply::typed(kestro::EventResponse()));
  uint16_t port = server.port();
  if (::write(port_out, &port, sizeof port) != sizeof port) std::_Exit(1);
  char byte;
  while (::read(parent_alive, &byte, 1) > 0) {
  }
  std::_Exit(0);
}

}  // namespace

int main(int argc, char** argv) {
  std::optional<cpu_set_t> server_cpus;
  if (const char* cpus = std::getenv("REPORT_EVENTS_SERVER_CPUS")) {
    server_cpus = cpu_list(cpus);
    if (!server_cpus) {
      std::fprintf(stderr, "REPORT_EVENTS_SERVER_CPUS: not a CPU list (6, 4,5 or 4-7): %s\n", cpus);
      return 2;
    }
  }
  (void)kestro::testing::test_pki();  // one CA for both processes: made before the fork
  int port_pipe[2], alive_pipe[2];
  if (::pipe(port_pipe) != 0 || ::pipe(alive_pipe) != 0) return 1;
  pid_t child = ::fork();
  if (child < 0) return 1;
  if (child == 0) {
    ::close(port_pipe[0]);
    ::close(alive_pipe[1]);
    serve_child(port_pipe[1], alive_pipe[0], server_cpus);
  }
  ::close(port_pipe[1]);
  ::close(alive_pipe[0]);
  if (::read(port_pipe[0], &g_port, sizeof g_port) != sizeof g_port) return 1;
  if (const char* only = std::getenv("REPORT_EVENTS_ONLY")) {
    if (std::string_view(only) == "bridge") g_sides = Sides::Bridge;
    if (std::string_view(only) == "native") g_sides = Sides::Native;
  }
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  ::close(alive_pipe[1]);
  int status = 0;
  ::waitpid(child, &status, 0);
  std::_Exit(0);
}
