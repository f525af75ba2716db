// Control-plane transport and client.
//
// - The wire codec per message.
// - Unary GetPolicy with a 4 KiB policy against the fake control plane (TLS on loopback) at
//   concurrency 1, 16 and 128: through our bridge (connector, socket-pair relay, fd channel,
//   completion-queue threads, coroutines) and through a native gRPC TLS channel with the
//   generated stub, in the same run (p50, p99 and calls/s as counters); `BridgeVsNative`
//   alternates a batch of each and reports both with their ratios.
// - GetPolicy through `DefaultControlPlaneClient` (channel lookup, token step, directive read,
//   TTL parse) beside the bare `TavelCommanderClient` call on the same channel, interleaved
//   call by call so that both see the same machine; the difference is the client layer, with
//   the directive read (`added_us`) and without it (`layer_us`, `layer_paired_p50_us`: the
//   directive read is timed on each bare call's policy). `ClientLayerSteps` times the same
//   steps without the network, with and without the directive read.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <latch>
#include <sstream>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "base/runtime.hpp"
#include "testing/run_awaitable.hpp"
#include "control_plane/fake_control_plane.hpp"
#include "controlplane/transport/channel.hpp"
#include "controlplane/client/client_default.hpp"
#include "controlplane/proto/kestro.grpc.pb.h"
#include "controlplane/proto/kestro.pb.h"
#include "controlplane/transport/service.hpp"
#include "controlplane/transport/wire_codec.hpp"
#include "directive/reader.hpp"
#include "test_channels.hpp"

namespace {

namespace cp = kestro::controlplane;
namespace asio = boost::asio;

using Clock = std::chrono::steady_clock;

const std::string kText4k(4096, 'x');

void BM_EncodePolicyRequest(benchmark::State& state) {
  cp::PolicyRequest r{kText4k, kText4k, kText4k};
  std::string out;
  for (auto _ : state) {
    out.clear();
    cp::encode(r, out);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * out.size()));
}
BENCHMARK(BM_EncodePolicyRequest);

void BM_DecodePolicyResponse(benchmark::State& state) {
  std::string bytes = cp::encode_to_string(cp::EventRequests{kText4k});  // tag 1, same layout
  for (auto _ : state) {
    auto r = cp::decode_policy_response(bytes);
    benchmark::DoNotOptimize(r);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes.size()));
}
BENCHMARK(BM_DecodePolicyResponse);

void BM_DecodeAssignedServerWorkloads(benchmark::State& state) {
  kestro::AssignedServerWorkloadsResponse m;
  for (int i = 0; i < 10; ++i) {
    auto* w = m.add_workloads();
    w->set_id("workload-" + std::to_string(i));
    w->set_name("name");
    auto* e = w->mutable_service_endpoint();
    e->set_application_protocol("http");
    e->set_host("db.internal.example");
    e->set_port(5432);
    e->set_tls(true);
  }
  std::string bytes = m.SerializeAsString();
  for (auto _ : state) {
    auto r = cp::decode_assigned_server_workloads_response(bytes);
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_DecodeAssignedServerWorkloads);

// ---------------------------------------------------------------------------------------------
// Calls against the fake control plane.

std::string directive_fixture() {
  auto path =
      std::filesystem::path(KESTRO_SOURCE_DIR) / "lib/directive/testdata/full_directive.json";
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  if (text.str().empty()) std::abort();
  return text.str();
}

const std::string kToken = "tok.en";
const std::vector<std::pair<std::string, std::string>> kTtlHead = {
    {"cache-control", "max-age=300"}};

kestro::testing::FakeControlPlane::Options counting_only() {
  kestro::testing::FakeControlPlane::Options o;
  o.record_calls = false;
  return o;
}

// One server per policy, the program's runtime with two workers (one io_context per worker
// thread, as the daemon runs), and the channels. The channel's relay lives on the main context,
// where the daemon's command queue opens it; callers are spread over the workers in turn, as the
// daemon's connections are.
struct Rig {
  kestro::testing::FakeControlPlane server{counting_only()};
  std::unique_ptr<kestro::Runtime> runtime;
  std::optional<cp::BearerTokenService> service;
  std::unique_ptr<kestro::TavelCommander::Stub> native;

  explicit Rig(std::string policy) {
    kestro::PolicyResponse m;
    m.set_policy(std::move(policy));
    auto reply = kestro::testing::ScriptedReply::typed(m);
    reply.initial_metadata = kTtlHead;
    server.script("GetPolicy", reply);
    kestro::RuntimeOptions options;
    options.worker_threads = 2;
    auto made = kestro::Runtime::create(options);
    if (!made) std::abort();
    runtime = std::move(*made);

    auto channel = kestro::bench::open_test_channel(*runtime, server.url());
    service.emplace(std::move(channel),
                    []() -> asio::awaitable<std::optional<std::string>> { co_return kToken; });

    native = kestro::bench::native_test_stub(server.port());
  }
  ~Rig() {
    service.reset();
    runtime->shutdown();
  }

  // The worker of the next caller.
  kestro::IoExecutor caller() { return kestro::next_worker_executor(runtime->executor()); }
};

Rig& rig_4k() {
  static auto* rig = new Rig(std::string(4096, 'p'));
  return *rig;
}
Rig& rig_directive() {
  static auto* rig = new Rig(directive_fixture());
  return *rig;
}

cp::RequestOptions unary() {
  cp::RequestOptions o;
  o.timeout = kestro::Duration::from_secs(30);
  return o;
}

// Latencies in nanoseconds; p50, p99 and calls/s as counters over all iterations.
struct Latencies {
  std::vector<double> ns;
  double seconds = 0;
  struct Figures {
    double p50_us = 0, p99_us = 0, calls_per_sec = 0;
  };
  Figures figures() {
    if (ns.empty()) return {};
    std::sort(ns.begin(), ns.end());
    auto at = [&](double q) {
      return ns[std::min(ns.size() - 1, static_cast<size_t>(q * ns.size()))];
    };
    return {at(0.50) / 1e3, at(0.99) / 1e3, static_cast<double>(ns.size()) / seconds};
  }
  void report(benchmark::State& state) {
    if (ns.empty()) return;
    Figures f = figures();
    state.counters["p50_us"] = f.p50_us;
    state.counters["p99_us"] = f.p99_us;
    state.counters["calls/s"] = f.calls_per_sec;
  }
};

constexpr int kCallsPerBatch = 512;

// One caller of a batch: `each` calls in turn, their latencies into `mine`.
asio::awaitable<void> bridge_caller(Rig* rig, std::vector<double>* mine, std::latch* done,
                                    std::atomic<int>* failures, int each) {
  cp::TavelCommanderClient client(*rig->service);
  for (int i = 0; i < each; ++i) {
    // Named first: g++ 12 may destroy a temporary of a co_await expression twice.
    cp::PolicyRequest request{"client", "agent", "workload"};
    cp::RequestOptions options = unary();
    auto t0 = Clock::now();
    auto r = co_await client.get_policy(std::move(request), std::move(options));
    mine->push_back(std::chrono::duration<double, std::nano>(Clock::now() - t0).count());
    if (!r || r->message.policy.size() != 4096) ++*failures;
  }
  done->count_down();
}

// One batch: `concurrency` callers spread over the workers, sharing `kCallsPerBatch` calls.
double bridge_batch(Rig& rig, int concurrency, std::vector<double>& out) {
  const int each = std::max(1, kCallsPerBatch / concurrency);
  std::vector<std::vector<double>> per(static_cast<size_t>(concurrency));
  std::latch done(concurrency);
  std::atomic<int> failures{0};
  auto start = Clock::now();
  for (auto& mine : per) {
    kestro::spawn(rig.caller(), bridge_caller(&rig, &mine, &done, &failures, each), asio::detached);
  }
  done.wait();
  double secs = std::chrono::duration<double>(Clock::now() - start).count();
  if (failures.load() != 0) std::abort();
  for (auto& v : per) out.insert(out.end(), v.begin(), v.end());
  return secs;
}

// The same with the generated stub's callback API on a native TLS channel.
struct NativeCaller {
  kestro::TavelCommander::Stub* stub;
  std::latch* done;
  std::atomic<int>* failures;
  int left;
  std::vector<double> ns;
  std::unique_ptr<grpc::ClientContext> context;
  kestro::PolicyRequest request;
  kestro::PolicyResponse response;
  Clock::time_point t0;

  void next() {
    if (left-- == 0) {
      done->count_down();
      return;
    }
    context = std::make_unique<grpc::ClientContext>();
    context->set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(30));
    context->AddMetadata("authorization", "Bearer " + kToken);
    request.set_client_request("client");
    request.set_agent_assessment("agent");
    request.set_workload_assessment("workload");
    t0 = Clock::now();
    stub->async()->GetPolicy(context.get(), &request, &response, [this](grpc::Status status) {
      ns.push_back(std::chrono::duration<double, std::nano>(Clock::now() - t0).count());
      if (!status.ok() || response.policy().size() != 4096) ++*failures;
      next();
    });
  }
};

double native_batch(Rig& rig, int concurrency, std::vector<double>& out) {
  const int each = std::max(1, kCallsPerBatch / concurrency);
  std::latch done(concurrency);
  std::atomic<int> failures{0};
  std::vector<NativeCaller> callers(static_cast<size_t>(concurrency));
  auto start = Clock::now();
  for (auto& c : callers) {
    c.stub = rig.native.get();
    c.done = &done;
    c.failures = &failures;
    c.left = each;
    c.next();
  }
  done.wait();
  double secs = std::chrono::duration<double>(Clock::now() - start).count();
  if (failures.load() != 0) std::abort();
  for (auto& c : callers) out.insert(out.end(), c.ns.begin(), c.ns.end());
  return secs;
}

// One transport's batches of `state.range(0)` concurrent calls, after a small warm-up batch.
template <auto batch>
void BM_GetPolicy4k(benchmark::State& state) {
  Rig& rig = rig_4k();
  Latencies lat;
  batch(rig, 4, lat.ns);  // warm
  lat.ns.clear();
  for (auto _ : state) {
    double secs = batch(rig, static_cast<int>(state.range(0)), lat.ns);
    lat.seconds += secs;
    state.SetIterationTime(secs);
  }
  lat.report(state);
}
void BM_GetPolicy4k_Bridge(benchmark::State& state) { BM_GetPolicy4k<bridge_batch>(state); }
void BM_GetPolicy4k_Native(benchmark::State& state) { BM_GetPolicy4k<native_batch>(state); }
BENCHMARK(BM_GetPolicy4k_Bridge)
    ->Arg(1)
    ->Arg(16)
    ->Arg(128)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_GetPolicy4k_Native)
    ->Arg(1)
    ->Arg(16)
    ->Arg(128)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

// Both transports in one benchmark, a batch of each in turn, so that the ratio compares runs
// that saw the same load on a shared machine.
void BM_GetPolicy4k_BridgeVsNative(benchmark::State& state) {
  Rig& rig = rig_4k();
  const int concurrency = static_cast<int>(state.range(0));
  Latencies bridge, native;
  bridge_batch(rig, 4, bridge.ns);  // warm
  native_batch(rig, 4, native.ns);
  bridge.ns.clear();
  native.ns.clear();
  for (auto _ : state) {
    double b = bridge_batch(rig, concurrency, bridge.ns);
    double n = native_batch(rig, concurrency, native.ns);
    bridge.seconds += b;
    native.seconds += n;
    state.SetIterationTime(b + n);
  }
  Latencies::Figures bf = bridge.figures(), nf = native.figures();
  state.counters["bridge_p50_us"] = bf.p50_us;
  state.counters["bridge_p99_us"] = bf.p99_us;
  state.counters["bridge_calls/s"] = bf.calls_per_sec;
  state.counters["native_p50_us"] = nf.p50_us;
  state.counters["native_p99_us"] = nf.p99_us;
  state.counters["native_calls/s"] = nf.calls_per_sec;
  state.counters["ratio_calls/s"] = bf.calls_per_sec / nf.calls_per_sec;
  state.counters["ratio_p50"] = nf.p50_us / bf.p50_us;
}
BENCHMARK(BM_GetPolicy4k_BridgeVsNative)
    ->Arg(1)
    ->Arg(16)
    ->Arg(128)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

// The default client over a holder with the rig's channel, against the bare call on the same
// channel, alternating call by call. Counters: the mean and median of each, the difference of
// the means (the client layer) and the ratio.
void BM_GetPolicy_ClientVsBare(benchmark::State& state) {
  Rig& rig = rig_directive();
  auto holder = std::make_shared<cp::ConnectionHolder>();
  holder->channel = rig.service;
  cp::DefaultControlPlaneClient client(holder);
  cp::TavelCommanderClient bare(*rig.service);
  std::vector<double> bare_ns, read_ns, client_ns;
  constexpr int kPairs = 200;
  auto batch = [&]() -> asio::awaitable<double> {
    auto start = Clock::now();
    for (int i = 0; i < kPairs; ++i) {
      cp::PolicyRequest request{"client", "agent", "workload"};
      cp::RequestOptions options = unary();
      auto t0 = Clock::now();
      auto b = co_await bare.get_policy(std::move(request), std::move(options));
      auto t1 = Clock::now();
      // The directive read the client does, timed on the bare call's policy.
      if (!b) std::abort();
      auto d = kestro::directive::parse_directive_json(b->message.policy);
      benchmark::DoNotOptimize(d);
      auto t2 = Clock::now();
      std::string client_request = "client", workload = "workload", agent = "agent";
      auto c = co_await client.get_directive(std::move(client_request), std::move(workload),
                                             std::move(agent));
      auto t3 = Clock::now();
      if (!d || !c || c->ttl_secs != 300u) std::abort();
      bare_ns.push_back(std::chrono::duration<double, std::nano>(t1 - t0).count());
      read_ns.push_back(std::chrono::duration<double, std::nano>(t2 - t1).count());
      client_ns.push_back(std::chrono::duration<double, std::nano>(t3 - t2).count());
    }
    co_return std::chrono::duration<double>(Clock::now() - start).count();
  };
  kestro::spawn(rig.caller(), batch(), asio::use_future).get();  // warm
  bare_ns.clear();
  read_ns.clear();
  client_ns.clear();
  for (auto _ : state) {
    state.SetIterationTime(kestro::spawn(rig.caller(), batch(), asio::use_future).get());
  }
  auto mean = [](const std::vector<double>& v) {
    double sum = 0;
    for (double x : v) sum += x;
    return sum / static_cast<double>(v.size());
  };
  auto median = [](std::vector<double> v) {
    std::nth_element(v.begin(), v.begin() + static_cast<long>(v.size() / 2), v.end());
    return v[v.size() / 2];
  };
  double bm = mean(bare_ns), rm = mean(read_ns), cm = mean(client_ns);
  state.counters["bare_mean_us"] = bm / 1e3;
  state.counters["client_mean_us"] = cm / 1e3;
  state.counters["bare_p50_us"] = median(bare_ns) / 1e3;
  state.counters["client_p50_us"] = median(client_ns) / 1e3;
  state.counters["read_mean_us"] = rm / 1e3;
  state.counters["read_p50_us"] = median(read_ns) / 1e3;
  // With the directive read, then without it: the client's own steps.
  state.counters["added_us"] = (cm - bm) / 1e3;
  state.counters["layer_us"] = (cm - bm - rm) / 1e3;
  // The same per pair of calls, whose median a few slow calls on a loaded machine do not move.
  std::vector<double> paired(client_ns.size());
  for (size_t i = 0; i < paired.size(); ++i) paired[i] = client_ns[i] - bare_ns[i] - read_ns[i];
  state.counters["layer_paired_p50_us"] = median(paired) / 1e3;
  state.counters["ratio"] = cm / bm;
  state.SetItemsProcessed(static_cast<int64_t>(client_ns.size()));
}
BENCHMARK(BM_GetPolicy_ClientVsBare)->UseManualTime()->Unit(benchmark::kMillisecond);

// The client layer's own steps without the network: the stored channel and its call client,
// the request, the metadata handed on, the TTL parse and, with argument 1, the directive read
// of the 4.6 KiB policy (argument 0 leaves it out: what the layer itself costs).
void BM_ClientLayerSteps(benchmark::State& state) {
  const bool read_directive = state.range(0) != 0;
  Rig& rig = rig_directive();
  auto holder = std::make_shared<cp::ConnectionHolder>();
  holder->channel = rig.service;
  cp::DefaultControlPlaneClient client(holder);
  const std::string policy = directive_fixture();
  cp::Metadata received;
  received.append("content-type", "application/grpc");
  received.append("cache-control", "max-age=300");
  constexpr int kSteps = 1000;
  auto steps = [&]() -> asio::awaitable<double> {
    auto start = Clock::now();
    for (int i = 0; i < kSteps; ++i) {
      auto c = co_await client.connected_client();
      std::string client_request = "client", workload = "workload", agent = "agent";
      cp::PolicyRequest request{std::move(client_request), std::move(agent), std::move(workload)};
      benchmark::DoNotOptimize(request);
      cp::Metadata metadata = received;  // the response's metadata, moved on in the client
      std::optional<kestro::directive::AgentProxyDirective> d;
      if (read_directive) {
        auto parsed = kestro::directive::parse_directive_json(policy);
        if (!parsed) std::abort();
        d.emplace(std::move(*parsed));
      }
      auto ttl = cp::ttl_from_cache_control(metadata);
      if (!c || ttl != 300u) std::abort();
      benchmark::DoNotOptimize(d);
    }
    co_return std::chrono::duration<double>(Clock::now() - start).count();
  };
  double total = 0;
  for (auto _ : state) {
    double secs = kestro::spawn(rig.caller(), steps(), asio::use_future).get();
    total += secs;
    state.SetIterationTime(secs);
  }
  state.counters["per_call_us"] = total * 1e6 / static_cast<double>(state.iterations() * kSteps);
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * kSteps);
}
BENCHMARK(BM_ClientLayerSteps)
    ->ArgName("directive_read")
    ->Arg(0)
    ->Arg(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
