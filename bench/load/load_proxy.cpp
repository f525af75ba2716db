// The proxy as a process for the load benchmark (bench/load/run.sh).
//
//   load_proxy certs DIR
//       writes the benchmark's certificates: upstream_ca.pem, upstream.pem and upstream.key (a
//       leaf for localhost and 127.0.0.1, for nginx), squid_ca.pem and squid_ca.key (Squid's
//       bumping CA).
//   load_proxy serve DIR UPSTREAM_PORT [THREADS [UPSTREAM_HOST]]
//       the proxy on a free 127.0.0.1 port with the real serving loop, CONNECT interception,
//       filter chains and upstream client, on the daemon's runtime with THREADS io_contexts (1 by
//       default) each run by its own thread, the connections handed to them in turn; prints
//       "port N" once it listens and runs until SIGTERM or SIGINT. Every tunnel and request to
//       UPSTREAM_HOST:UPSTREAM_PORT (localhost, or a 127.x literal, which skips the name lookup)
//       gets one directive (cached after the first fetch) that injects "x-api-key" from the
//       credential "API_KEY"; the in-process fake control plane issues the interception
//       certificates from a tenant CA made at start (written to DIR/tenant_ca.pem for the
//       clients). The upstream is trusted
//       through DIR/upstream_ca.pem only. Events are discarded. At the end it prints how many
//       directives and certificates it fetched and how many upstream connections it opened. On
//       SIGUSR1 it prints a line "heap in_use_kib=... free_kib=... releasable_kib=...
//       mapped_kib=... idle_upstream=..." (the allocator's figures over all arenas, and the
//       upstream connections idle in the pool).
//   load_proxy serve DIR UPSTREAM_PORT THREADS UPSTREAM_HOST CONTROL_PLANE_PORT
//       the same, but every access event goes to a real `EventQueue`, and `run_event_reporter`
//       reports them over gRPC (TLS, trusting DIR/control_plane_ca.pem) to the control plane on
//       127.0.0.1:CONTROL_PLANE_PORT; the connection and the reporter run on the main context, as
//       in the daemon. A flush request every 100 ms keeps the reporter sending
//       during the run instead of waiting out its 30 s idle poll.
//   load_proxy control-plane DIR
//       the fake gRPC control plane (testing/control_plane) in its own process, so that its CPU
//       is not the proxy's: answers ReportEvents, writes its CA to DIR/control_plane_ca.pem,
//       prints "port N", and on SIGTERM or SIGINT prints "events N batches M" and ends.
//
// Only loopback addresses are ever used.

#include <malloc.h>
#include <unistd.h>

#include <cstdlib>
#include <string_view>

#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <future>
#include <iostream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <fmt/format.h>

#include "base/clock.hpp"
#include "base/descriptor_limit.hpp"
#include "base/runtime.hpp"
#include "control_plane/fake_client.hpp"
#include "control_plane/fake_control_plane.hpp"
#include "control_plane/test_pki.hpp"
#include "controlplane/transport/channel.hpp"
#include "controlplane/client/client_default.hpp"
#include "controlplane/transport/root_store.hpp"
#include "controlplane/proto/kestro.pb.h"
#include "credentials/caches.hpp"
#include "proxy/resolution/assessment_gathering.hpp"
#include "proxy/tunnel/connect.hpp"
#include "proxy/exchange/dns.hpp"
#include "proxy/events/event_queue.hpp"
#include "proxy/events/event_reporter.hpp"
#include "proxy/http1/http_handler.hpp"
#include "proxy/upstream/http_upstream.hpp"
#include "proxy/tunnel/tcp_passthrough.hpp"
#include "proxy/listener/tcp_server.hpp"
#include "proxy/tunnel/tls_decryption.hpp"
#include "proxy/tunnel/tunnel_events.hpp"
#include "proxy/testing/fake_resolution.hpp"
#include "proxy/testing/fixed_gathering.hpp"
#include "testing/test_ca.hpp"

namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using namespace kestro;

// The value the proxy injects; the upstream echoes it back so the driver can check it arrived.
constexpr std::string_view kHeaderValue = "bench-injected-value";

void write_file(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
  if (!out) throw std::runtime_error("cannot write " + path);
}

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

int make_certificates(const std::string& dir) {
  kestro::testing::TestCa upstream_ca("Kestro Load Upstream CA");
  auto leaf = upstream_ca.issue_for({"localhost", "127.0.0.1"});
  write_file(dir + "/upstream_ca.pem", upstream_ca.certificate_pem());
  write_file(dir + "/upstream.pem", leaf.chain_pem);
  write_file(dir + "/upstream.key", leaf.key_pem);
  kestro::testing::TestCa squid_ca("Kestro Load Squid CA");
  write_file(dir + "/squid_ca.pem", squid_ca.certificate_pem());
  write_file(dir + "/squid_ca.key", squid_ca.key_pem());
  return 0;
}

std::string directive_text(const std::string& upstream_host, uint16_t upstream_port) {
  return fmt::format(R"({{
    "version": "1.0.0", "id": "load-1", "resourceSetId": "rs-1",
    "issuedAt": "2026-12-15T03:00:00Z", "expirationTime": "2026-12-15T04:00:00Z",
    "clientWorkload": {{"id": "cw-1", "name": "load", "tls": true}},
    "targetWorkload": {{
      "id": "wl-1", "name": "nginx",
      "serviceEndpoint": {{"transportProtocol": "TCP", "applicationProtocol": "http",
                          "host": "{}", "port": {}, "tls": true}},
      "action": "forward",
      "filters": {{"inject": {{"http": {{"headers": [{{"x-api-key": "$API_KEY", "action": "replace"}}]}}}}}}
    }}
  }})",
                     upstream_host, upstream_port);
}

// The fake control plane as its own process; counts the events and batches it is sent.
int control_plane(const std::string& dir) {
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGTERM);
  sigaddset(&stop, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);  // gRPC's threads inherit the mask

  const auto& pki = kestro::testing::test_pki();
  write_file(dir + "/control_plane_ca.pem", read_file(pki.ca_cert));
  kestro::testing::FakeControlPlane::Options counting_only;
  counting_only.record_calls = false;
  kestro::testing::FakeControlPlane server(counting_only);
  std::atomic<uint64_t> events{0};
  server.respond("ReportEvents", [&](const kestro::testing::RecordedCall& call) {
    if (auto* m = dynamic_cast<kestro::EventRequests*>(call.decoded.get())) {
      const char* at = std::strstr(m->events().c_str(), "\"count\":");
      if (at) events += std::strtoull(at + 8, nullptr, 10);
    }
    return kestro::testing::ScriptedReply::typed(kestro::EventResponse());
  });
  std::printf("port %u\n", static_cast<unsigned>(server.port()));
  std::fflush(stdout);
  int signal = 0;
  sigwait(&stop, &signal);
  std::printf("events %llu batches %zu\n", static_cast<unsigned long long>(events.load()),
              server.call_count());
  std::fflush(stdout);
  std::_Exit(0);
}

// Connects to the control plane and starts the reporter on the runtime's main context, where the
// daemon has them too (its connection task and its reporter run there), with a flush request
// every 100 ms.
struct EventReporting {
  std::shared_ptr<proxy::EventQueue> queue;
  std::shared_ptr<proxy::FlushRequestChannel> flush;
  std::unique_ptr<asio::steady_timer> timer;
};

void flush_every(asio::steady_timer& timer, std::shared_ptr<proxy::FlushRequestChannel> flush) {
  timer.expires_after(std::chrono::milliseconds(100));
  timer.async_wait([&timer, flush](const boost::system::error_code& ec) {
    if (ec) return;
    (void)flush->try_send(boost::system::error_code{}, proxy::kSingleFlush);
    flush_every(timer, flush);
  });
}

EventReporting start_event_reporting(Runtime& runtime, const std::string& dir,
                                     uint16_t control_plane_port,
                                     std::shared_ptr<const Clocks> clocks) {
  auto roots = controlplane::build_root_store(
      controlplane::CertificateSources{dir + "/control_plane_ca.pem", std::nullopt});
  if (!roots) throw std::runtime_error("cannot read the control plane's CA");
  auto executor = runtime.executor();
  auto opened = runtime.block_on(
      [](std::string url, controlplane::SharedRootStore roots, controlplane::ChannelEnvironment env)
          -> asio::awaitable<std::optional<Result<controlplane::ControlPlaneChannel>>> {
        co_return co_await controlplane::open_channel(std::move(url), {}, {}, std::move(roots),
                                                      std::move(env));
      }(fmt::format("https://localhost:{}", control_plane_port), *roots,
          controlplane::ChannelEnvironment{clocks, executor, controlplane::system_resolver()}));
  auto& channel = *opened;
  if (!channel)
    throw std::runtime_error("cannot open the control plane's channel: " +
                             std::string(channel.error().message()));
  auto holder = std::make_shared<controlplane::ConnectionHolder>();
  holder->channel.emplace(
      *channel, []() -> asio::awaitable<std::optional<std::string>> { co_return "load.token"; });

  EventReporting r;
  r.queue = std::make_shared<proxy::EventQueue>();
  r.flush = std::make_shared<proxy::FlushRequestChannel>(executor, 1);
  proxy::EventReporterSettings settings;
  settings.client = std::make_shared<controlplane::DefaultControlPlaneClient>(holder);
  settings.flush_requests = r.flush;
  auto confirmations = std::make_shared<proxy::FlushCompletedChannel>(executor, 1);
  settings.single_flush_events_completed = confirmations;
  settings.queue = r.queue;
  settings.clocks = clocks;
  kestro::spawn(executor, proxy::run_event_reporter(std::move(settings)), asio::detached);
  // The single-flush confirmations are taken and dropped, so the reporter never waits on them.
  kestro::spawn(
      executor,
      [](std::shared_ptr<proxy::FlushCompletedChannel> done) -> asio::awaitable<void> {
        for (;;) {
          auto [ec] = co_await done->async_receive(asio::as_tuple(asio::use_awaitable));
          if (ec) co_return;
        }
      }(confirmations),
      asio::detached);
  r.timer = std::make_unique<asio::steady_timer>(executor);
  auto* timer = r.timer.get();
  asio::post(executor, [timer, flush = r.flush] { flush_every(*timer, flush); });
  return r;
}

// The heap of every arena: in use (allocated and not yet freed), free but kept by the allocator
// (in its arenas, of which `releasable` at the top could be trimmed at once), and the blocks
// mapped on their own (large allocations, given back as soon as they are freed); KiB. Beside
// them, the upstream connections idle in the pool.
void print_heap(const proxy::HttpUpstream& upstream) {
  struct mallinfo2 info = ::mallinfo2();
  std::printf(
      "heap in_use_kib=%zu free_kib=%zu releasable_kib=%zu mapped_kib=%zu idle_upstream=%zu\n",
      (info.uordblks + info.hblkhd) / 1024, info.fordblks / 1024, info.keepcost / 1024,
      info.hblkhd / 1024, upstream.idle_connections());
  std::fflush(stdout);
}

int serve(const std::string& dir, uint16_t upstream_port, unsigned threads,
          const std::string& upstream_host, std::optional<uint16_t> control_plane_port) {
  // SIGTERM and SIGINT are taken by this thread alone (the runtime's threads inherit the mask).
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGTERM);
  sigaddset(&stop, SIGINT);
  sigaddset(&stop, SIGUSR1);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);

  auto clocks = system_clocks();
  auto directive =
      proxy::testing::directive_from_json(directive_text(upstream_host, upstream_port));

  kestro::testing::TestCa tenant_ca("Kestro Load Tenant CA");
  write_file(dir + "/tenant_ca.pem", tenant_ca.certificate_pem());
  auto control_plane = std::make_shared<kestro::testing::FakeControlPlaneClient>();
  control_plane->set_directive(controlplane::DirectiveAnswer{directive, 3600});
  control_plane->set_certificate_handler(
      [&tenant_ca](const kestro::testing::FakeControlPlaneClient::CertificateCall& call) {
        return Result<std::string>(tenant_ca.sign_request(call.csr, 86400));
      });

  // The daemon's runtime: one io_context per thread, the listener on the main one handing each
  // connection to the next context in turn.
  auto created = Runtime::create({.worker_threads = threads});
  if (!created) throw std::runtime_error("cannot start the runtime");
  Runtime& runtime = **created;
  tcp::acceptor acceptor(runtime.executor());
  tcp::endpoint endpoint(asio::ip::make_address("127.0.0.1"), 0);
  acceptor.open(endpoint.protocol());
  acceptor.set_option(tcp::acceptor::reuse_address(true));
  acceptor.bind(endpoint);
  acceptor.listen(4096);

  auto metrics = std::make_shared<proxy::ProxyMetrics>();
  proxy::HttpUpstreamOptions upstream;
  upstream.clocks = clocks;
  upstream.extra_root_pems = {read_file(dir + "/upstream_ca.pem")};
  upstream.platform_roots = false;
  upstream.proxy_matcher = [] { return http::ProxyMatcher(); };
  auto http_upstream = std::make_shared<proxy::HttpUpstream>(std::move(upstream));

  proxy::HttpHandlerOptions options;
  options.services.clocks = clocks;
  options.services.dns = std::make_shared<proxy::DefaultDnsForwardLookup>();
  options.services.metrics = metrics;
  options.services.upstream = http_upstream;
  options.services.directives = std::make_shared<proxy::testing::FixedDirective>(directive);
  options.services.credentials = std::make_shared<proxy::testing::MapCredentials>(
      std::map<std::string, std::string>{{"API_KEY", std::string(kHeaderValue)}});
  std::optional<EventReporting> reporting;
  if (control_plane_port) {
    reporting = start_event_reporting(runtime, dir, *control_plane_port, clocks);
    options.services.events = reporting->queue;
  } else {
    options.services.events = std::make_shared<proxy::DiscardingEventQueue>();
  }

  proxy::TunnelServices tunnel;
  auto gatherer = std::make_shared<proxy::testing::FixedAssessmentGathering>();
  tunnel.resolver = proxy::DirectiveResolver{
      control_plane, credentials::make_directive_cache(clocks), gatherer, clocks};
  tunnel.fetcher = std::make_shared<proxy::BackendCertChainFetcher>(
      control_plane, gatherer, assessment::AssessmentGatheringParameters{});
  tunnel.key_pairs = proxy::make_tls_key_pair_cache(clocks);
  tunnel.clocks = clocks;
  tunnel.passthrough.events = proxy::logging_tunnel_events();
  tunnel.passthrough.connector = std::make_shared<proxy::DefaultServerWorkloadConnector>(clocks);
  tunnel.passthrough.dns = std::make_shared<proxy::DefaultDnsForwardLookup>();
  auto connect = std::make_shared<proxy::ConnectTunnelHandler>(std::move(tunnel));
  options.tunnel = connect;
  auto handler = std::make_shared<proxy::HttpHandler>(std::move(options));
  connect->attach(handler);

  proxy::TcpServerOptions server;
  server.clocks = clocks;
  server.metrics = metrics;
  // As the daemon does: the heap trimmed after a burst of connections closes, the pooled idle
  // upstream connections closed first (LOAD_TRIM=0: no trim; LOAD_TRIM=heap: the trim alone).
  const char* trim_env = std::getenv("LOAD_TRIM");
  const char* trim_mode = trim_env != nullptr ? trim_env : "";
  if (std::string_view(trim_mode) != "0") {
    proxy::MemoryTrimOptions trim;
    if (std::string_view(trim_mode) != "heap") {
      trim.before_trim = [http_upstream] { http_upstream->close_idle_connections(); };
    }
    server.trimmer =
        std::make_shared<proxy::MemoryTrimmer>(runtime.executor(), clocks, std::move(trim));
  }
  if (auto limits = raise_descriptor_limit(); !limits) {
    std::fprintf(stderr, "load_proxy: %s\n", limits.error().message().c_str());
  }
  kestro::spawn(runtime.executor(), proxy::run_tcp_server(acceptor, handler, server),
                [](std::exception_ptr, Status) { ::kill(::getpid(), SIGTERM); });

  std::printf("port %u\n", static_cast<unsigned>(acceptor.local_endpoint().port()));
  std::fflush(stdout);

  // SIGUSR1: a line "heap ..." with the allocator's figures, so that a benchmark can tell memory
  // still in use from memory freed but kept by the allocator.
  int signal = 0;
  for (;;) {
    sigwait(&stop, &signal);
    if (signal != SIGUSR1) break;
    print_heap(*http_upstream);
  }
  // What the caches and the pool saved: control-plane fetches and upstream connections made.
  using Op = kestro::testing::FakeControlPlaneClient::Op;
  std::printf("counts directive_fetches=%zu certificate_fetches=%zu upstream_connections=%zu\n",
              control_plane->calls(Op::GetDirective), control_plane->calls(Op::GetCertificate),
              http_upstream->connections_opened());
  std::fflush(stdout);
  // Connection tasks still parked are left to the process's end.
  std::_Exit(0);
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  try {
    if (args.size() == 2 && args[0] == "certs") return make_certificates(args[1]);
    if (args.size() == 2 && args[0] == "control-plane") return control_plane(args[1]);
    if (args.size() >= 3 && args.size() <= 6 && args[0] == "serve") {
      unsigned threads = args.size() >= 4 ? static_cast<unsigned>(std::stoul(args[3])) : 1;
      std::string host = args.size() >= 5 ? args[4] : "localhost";
      if (host != "localhost" && host.rfind("127.", 0) != 0)
        throw std::runtime_error("only loopback upstreams");
      std::optional<uint16_t> control_plane_port;
      if (args.size() == 6) control_plane_port = static_cast<uint16_t>(std::stoul(args[5]));
      return serve(args[1], static_cast<uint16_t>(std::stoul(args[2])), threads == 0 ? 1 : threads,
                   host, control_plane_port);
    }
  } catch (const std::exception& e) {
    std::fprintf(stderr, "load_proxy: %s\n", e.what());
    return 1;
  }
  std::fprintf(
      stderr,
      "usage: load_proxy certs DIR | load_proxy control-plane DIR |\n"
      "       load_proxy serve DIR UPSTREAM_PORT [THREADS [UPSTREAM_HOST [CONTROL_PLANE_PORT]]]\n");
  return 2;
}
