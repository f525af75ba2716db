#pragma once
// The proxy started in-process on a free loopback port, for whole-proxy tests:
//
//   ProxyHarness proxy({.upstream = [](const RecordedRequest&) { return text_response(200, "hi"); }});
//   auto out = run_command(fmt::format("curl -s -x http://127.0.0.1:{} http://svc.test/", proxy.port()));
//
// One configuration per test. The proxy runs on its own thread with fake clocks (advance them
// with `clocks().wait_until_sleeping(n)` then `clocks().advance(d)`), a scripted upstream that
// records every request it receives (body included), a name lookup that sends every name to
// 127.0.0.2 (nothing leaves loopback), a pause detector the test can flip, and a tunnel handler
// that records each hand-off and answers one HTTP request through the tunnel.

#include <atomic>
#include <condition_variable>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "proxy/tunnel/connect.hpp"
#include "proxy/http1/http_handler.hpp"
#include "proxy/upstream/http_upstream.hpp"
#include "proxy/testing/fake_resolution.hpp"
#include "proxy/listener/tcp_server.hpp"
#include "testing/fake_clocks.hpp"

namespace kestro::proxy::testing {

struct RecordedRequest {
  std::string method;
  std::string uri;
  http::HeaderMap headers;
  std::string body;
};

http::Response text_response(uint16_t status, std::string body);

class FakePauseDetector final : public PauseDetecting {
 public:
  std::atomic<bool> paused{false};
  std::atomic<int> taken{0};
  std::atomic<int> seen{0};  // requests that found the pause
  bool pause_detected() override {
    bool p = paused.load();
    if (p) ++seen;
    return p;
  }
  void take_pause_detected() override {
    paused = false;
    ++taken;
  }
  uint64_t pause_wait_secs() const override { return 1; }
};

struct RecordedTunnel {
  TunnelParameters parameters;
  std::string leftover;
  std::string received;  // everything the tunnel read, leftover first
};

struct HarnessConfig {
  std::function<http::Response(const RecordedRequest&)> upstream;  // default: 200 "ok"
  uint64_t inactivity_timeout_secs = kDefaultInactivityTimeoutSecs;
  // The real tunnel handler, made on the harness's clocks; the harness attaches its HTTP
  // handler to it. Default: the recording tunnel handler.
  std::function<std::shared_ptr<ConnectTunnelHandler>(std::shared_ptr<kestro::testing::FakeClocks>)>
      make_tunnel{};
  std::shared_ptr<EventQueuing> events = nullptr;  // none: the process-wide queue
};

// The request pipeline's collaborators (a second argument, so that configurations written as
// designated initialisers of HarnessConfig stay complete).
struct PipelineConfig {
  // Forward to real servers through the HTTP client (names resolved by the system; tests use
  // loopback only) instead of the scripted upstream.
  std::optional<HttpUpstreamOptions> real_upstream;
  // Every request gets this directive (none: CannotGetDirective), and credentials come from
  // this map.
  std::optional<directive::AgentProxyDirective> directive;
  std::map<std::string, std::string> credentials;
  std::shared_ptr<const ClientTlsKeyPair> client_tls_key_pair;
};

class ProxyHarness {
 public:
  explicit ProxyHarness(HarnessConfig config = {}, PipelineConfig pipeline = {});
  ~ProxyHarness();
  ProxyHarness(const ProxyHarness&) = delete;
  ProxyHarness& operator=(const ProxyHarness&) = delete;

  uint16_t port() const noexcept { return port_; }
  kestro::testing::FakeClocks& clocks() noexcept { return *clocks_; }
  const TcpServerStats& stats() const noexcept { return *stats_; }
  ProxyMetrics& metrics() noexcept { return *metrics_; }
  FakePauseDetector& pause() noexcept { return *pause_; }
  FixedDirective& directives() noexcept { return *directives_; }
  MapCredentials& credentials() noexcept { return *credentials_; }
  // The real upstream, when configured.
  HttpUpstream* http_upstream() noexcept { return http_upstream_.get(); }
  int64_t open_connections() const;
  // Closes the listener and waits for its task to end (the destructor does so too).
  void stop_listener();

  std::vector<RecordedRequest> upstream_requests() const;
  // Waits (without a time limit of its own; the test's peers end) for `count` finished tunnels.
  std::vector<RecordedTunnel> wait_for_tunnels(size_t count) const;

  // Used by the harness's collaborators.
  void record_request(RecordedRequest request);
  void record_tunnel(RecordedTunnel tunnel);

 private:
  std::shared_ptr<kestro::testing::FakeClocks> clocks_;
  std::shared_ptr<TcpServerStats> stats_ = std::make_shared<TcpServerStats>();
  std::shared_ptr<ProxyMetrics> metrics_ = std::make_shared<ProxyMetrics>();
  std::shared_ptr<FakePauseDetector> pause_ = std::make_shared<FakePauseDetector>();
  std::shared_ptr<FixedDirective> directives_;
  std::shared_ptr<MapCredentials> credentials_;
  std::shared_ptr<HttpUpstream> http_upstream_;
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::vector<RecordedRequest> requests_;
  std::vector<RecordedTunnel> tunnels_;
  boost::asio::io_context io_;
  boost::asio::ip::tcp::acceptor acceptor_;
  uint16_t port_ = 0;
  std::promise<void> server_stopped_;
  bool listener_stopped_ = false;
  std::thread thread_;
};

struct CommandResult {
  int exit_code = -1;
  std::string output;  // standard output
};
// Runs a shell command line (test-made, never outside input) and captures its output.
CommandResult run_command(const std::string& command);

// A blocking loopback client for raw protocol tests.
class RawClient {
 public:
  explicit RawClient(uint16_t port);
  void send(std::string_view bytes);
  void shutdown_send();
  // Reads until the peer closes (or `until` appears, when given); returns what was read.
  std::string read(std::string_view until = {});
  // True when the peer has closed the connection (reads until then).
  bool closed_by_peer();

 private:
  boost::asio::io_context io_;
  boost::asio::ip::tcp::socket socket_;
};

}  // namespace kestro::proxy::testing
