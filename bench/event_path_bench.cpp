// The event path's share of the request path: the keep-alive GETs of proxy_core_bench on one
// connection and one io thread, once with the access events dropped, once with every event
// queued and carried by the event reporter through `DefaultControlPlaneClient` to the fake
// control plane over TLS on loopback (`ReportEvents`, batches of 50), all on that same thread.
//
// The reporter waits 30 s on an empty queue; its clock here is a fake one that never moves, and a
// flush request after every 50 requests wakes it instead, so it reports all the time. Counters:
// events reported per request, and the batches sent.

#include <benchmark/benchmark.h>

#include <atomic>
#include <future>
#include <cstdlib>
#include <cstring>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "testing/run_awaitable.hpp"
#include "control_plane/fake_control_plane.hpp"
#include "control_plane/test_pki.hpp"
#include "controlplane/transport/channel.hpp"
#include "controlplane/client/client_default.hpp"
#include "controlplane/proto/kestro.pb.h"
#include "fake_clocks.hpp"
#include "proxy/events/event_reporter.hpp"
#include "proxy/http1/http1_server.hpp"
#include "proxy/testing/memory_stream.hpp"
#include "proxy/testing/serving_stubs.hpp"

namespace {

using namespace kestro;
namespace asio = boost::asio;

const std::string kRequest =
    "GET http://10.0.0.1:8080/path HTTP/1.1\r\nHost: 10.0.0.1:8080\r\n"
    "User-Agent: bench\r\nAccept: */*\r\n\r\n";

template <class T>
T run_until(asio::io_context& io, std::future<T> future) {
  while (future.wait_for(std::chrono::seconds(0)) != std::future_status::ready) io.run_one();
  return future.get();
}

void keep_alive_run(benchmark::State& state, bool report) {
  asio::io_context io;
  proxy::HttpHandlerOptions options = proxy::testing::stub_serving_options();

  std::optional<testing::FakeControlPlane> server;
  std::atomic<uint64_t> reported{0};
  std::shared_ptr<proxy::EventQueue> queue;
  std::shared_ptr<proxy::FlushRequestChannel> flush;
  asio::cancellation_signal stop_reporter;
  bool reporter_done = false;
  auto clocks = std::make_shared<testing::FakeClocks>();
  if (report) {
    testing::FakeControlPlane::Options counting_only;
    counting_only.record_calls = false;
    server.emplace(counting_only);
    server->respond("ReportEvents", [&](const testing::RecordedCall& call) {
      auto* m = dynamic_cast<kestro::EventRequests*>(call.decoded.get());
      if (m) {
        const char* at = std::strstr(m->events().c_str(), "\"count\":");
        if (at) reported += std::strtoull(at + 8, nullptr, 10);
      }
      return testing::ScriptedReply::typed(kestro::EventResponse());
    });
    auto roots = controlplane::build_root_store(
        controlplane::CertificateSources{testing::test_pki().ca_cert, std::nullopt});
    auto channel = run_until(
        io, kestro::testing::spawn_future(
                io, controlplane::open_channel(
                        server->url(), {}, {}, *roots,
                        controlplane::ChannelEnvironment{clocks, io.get_executor(),
                                                         controlplane::system_resolver()})));
    if (!channel) std::abort();
    auto holder = std::make_shared<controlplane::ConnectionHolder>();
    holder->channel.emplace(
        *channel, []() -> asio::awaitable<std::optional<std::string>> { co_return "tok.en"; });
    queue = std::make_shared<proxy::EventQueue>(size_t{1} << 30);
    flush = std::make_shared<proxy::FlushRequestChannel>(io, 1);
    proxy::EventReporterSettings settings;
    settings.client = std::make_shared<controlplane::DefaultControlPlaneClient>(holder);
    settings.flush_requests = flush;
    settings.queue = queue;
    settings.clocks = clocks;
    asio::co_spawn(io, proxy::run_event_reporter(std::move(settings)),
                   asio::bind_cancellation_slot(stop_reporter.slot(),
                                                [&](std::exception_ptr) { reporter_done = true; }));
    options.services.events = queue;
  } else {
    options.services.events = std::make_shared<proxy::DiscardingEventQueue>();
  }

  proxy::HttpHandler handler(std::move(options));
  proxy::testing::MemoryStream stream(io.get_executor(), "", false);
  auto connection = handler.new_connection_state({}, std::nullopt, 8000);
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        co_await proxy::serve_http1_connection(stream, connection, handler);
      },
      asio::detached);
  uint64_t n = 0;
  for (auto _ : state) {
    stream.feed(kRequest);
    while (stream.output().find("\r\n\r\nok") == std::string::npos) io.run_one();
    stream.output().clear();
    if (report && ++n % proxy::kEventBatchSize == 0) {
      (void)flush->try_send(boost::system::error_code{}, proxy::kSingleFlush);
    }
  }
  state.SetItemsProcessed(state.iterations());
  if (report) {
    state.counters["events/request"] =
        static_cast<double>(reported.load()) / static_cast<double>(state.iterations());
    state.counters["batches"] = static_cast<double>(server->call_count());
    stop_reporter.emit(asio::cancellation_type::terminal);
    flush->close();
    while (!reporter_done) io.run_one();
  }
  stream.feed("");  // nothing more; the connection stays parked until the io_context goes
}

void BM_KeepAliveGet_EventsDropped(benchmark::State& state) { keep_alive_run(state, false); }
BENCHMARK(BM_KeepAliveGet_EventsDropped);

void BM_KeepAliveGet_EventsReported(benchmark::State& state) { keep_alive_run(state, true); }
BENCHMARK(BM_KeepAliveGet_EventsReported);

}  // namespace

BENCHMARK_MAIN();
