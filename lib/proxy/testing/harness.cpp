#include "proxy/testing/harness.hpp"

#include "base/one_thread.hpp"

#include <cstdio>
#include <sys/wait.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

namespace kestro::proxy::testing {

namespace asio = boost::asio;
using asio::ip::tcp;

namespace {

class ScriptedUpstream final : public UpstreamSending {
 public:
  ScriptedUpstream(ProxyHarness& harness, std::function<http::Response(const RecordedRequest&)> s)
      : harness_(harness), script_(std::move(s)) {}

  asio::awaitable<Result<UpstreamAnswer>> send(ExchangeContext&, http::Request request) override {
    RecordedRequest recorded;
    recorded.method = request.head.method;
    recorded.uri = request.head.uri.to_string();
    recorded.headers = request.head.headers;
    auto body = co_await http::collect_body(*request.body);
    if (!body) co_return pass_error(body);
    recorded.body = std::move(body->data);
    http::Response response = script_ ? script_(recorded) : text_response(200, "ok");
    harness_.record_request(std::move(recorded));
    co_return UpstreamAnswer{std::move(response),
                             tcp::endpoint(asio::ip::make_address("127.0.0.2"), 80)};
  }

 private:
  ProxyHarness& harness_;
  std::function<http::Response(const RecordedRequest&)> script_;
};

class LoopbackLookup final : public DnsForwardLookup {
 public:
  asio::awaitable<Result<tcp::endpoint>> resolve(std::string address) override {
    if (auto literal = literal_socket_address(address)) co_return *literal;
    auto colon = address.rfind(':');
    uint16_t port = static_cast<uint16_t>(std::stoi(address.substr(colon + 1)));
    co_return tcp::endpoint(asio::ip::make_address("127.0.0.2"), port);
  }
};

class RecordingTunnel final : public TunnelHandling {
 public:
  explicit RecordingTunnel(ProxyHarness& harness) : harness_(harness) {}
  asio::awaitable<std::unique_ptr<ConnectionTakeover>> run_tunnel(
      tcp::socket& socket, std::string leftover, TunnelParameters parameters) override {
    RecordedTunnel tunnel{std::move(parameters), leftover, leftover};
    char buf[4096];
    while (tunnel.received.find("\r\n\r\n") == std::string::npos) {
      auto [ec, n] =
          co_await socket.async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
      tunnel.received.append(buf, n);
      if (ec) break;
    }
    if (tunnel.received.find("\r\n\r\n") != std::string::npos) {
      static constexpr std::string_view kAnswer =
          "HTTP/1.1 200 OK\r\nContent-Length: 6\r\nConnection: close\r\n\r\ntunnel";
      co_await asio::async_write(socket, asio::buffer(kAnswer),
                                 asio::as_tuple(asio::use_awaitable));
    }
    boost::system::error_code ignored;
    socket.shutdown(tcp::socket::shutdown_both, ignored);
    socket.close(ignored);
    harness_.record_tunnel(std::move(tunnel));
    co_return nullptr;
  }

  ProxyHarness& harness_;
};

}  // namespace

http::Response text_response(uint16_t status, std::string body) {
  http::Response response;
  response.head.status = status;
  (void)response.head.headers.set("content-type", "text/plain");
  response.body = http::memory_body(std::move(body));
  return response;
}

ProxyHarness::ProxyHarness(HarnessConfig config, PipelineConfig pipeline)
    : clocks_(std::make_shared<kestro::testing::FakeClocks>()), acceptor_(io_) {
  // One thread runs the proxy, as each of the daemon's worker contexts has.
  mark_run_by_one_thread(io_);
  tcp::endpoint endpoint(asio::ip::make_address("127.0.0.1"), 0);
  acceptor_.open(endpoint.protocol());
  acceptor_.set_option(tcp::acceptor::reuse_address(true));
  acceptor_.bind(endpoint);
  acceptor_.listen(4096);
  port_ = acceptor_.local_endpoint().port();

  HttpHandlerOptions options;
  options.services.clocks = clocks_;
  options.services.dns = std::make_shared<LoopbackLookup>();
  options.services.metrics = metrics_;
  if (pipeline.real_upstream) {
    if (!pipeline.real_upstream->clocks) pipeline.real_upstream->clocks = clocks_;
    http_upstream_ = std::make_shared<HttpUpstream>(std::move(*pipeline.real_upstream));
    options.services.upstream = http_upstream_;
  } else {
    options.services.upstream =
        std::make_shared<ScriptedUpstream>(*this, std::move(config.upstream));
  }
  directives_ = std::make_shared<FixedDirective>(std::move(pipeline.directive));
  credentials_ = std::make_shared<MapCredentials>(std::move(pipeline.credentials));
  options.services.directives = directives_;
  options.services.credentials = credentials_;
  options.services.client_tls_key_pair = pipeline.client_tls_key_pair;
  options.services.events = std::move(config.events);
  options.pause = pause_;
  std::shared_ptr<ConnectTunnelHandler> connect;
  if (config.make_tunnel) connect = config.make_tunnel(clocks_);
  options.tunnel =
      connect ? std::shared_ptr<TunnelHandling>(connect) : std::make_shared<RecordingTunnel>(*this);
  options.inactivity_timeout_secs = config.inactivity_timeout_secs;
  auto handler = std::make_shared<HttpHandler>(std::move(options));
  if (connect) connect->attach(handler);

  TcpServerOptions server;
  server.clocks = clocks_;
  server.metrics = metrics_;
  asio::co_spawn(io_, run_tcp_server(acceptor_, handler, server, stats_),
                 [this](std::exception_ptr, Status) { server_stopped_.set_value(); });
  thread_ = std::thread([this] { io_.run(); });
}

void ProxyHarness::stop_listener() {
  if (listener_stopped_) return;
  listener_stopped_ = true;
  asio::post(io_, [this] {
    boost::system::error_code ignored;
    acceptor_.close(ignored);
  });
  // The listener's task ends once its connections have; the bound only guards a hung test.
  (void)server_stopped_.get_future().wait_for(std::chrono::seconds(10));
}

ProxyHarness::~ProxyHarness() {
  stop_listener();
  io_.stop();
  thread_.join();
  if (http_upstream_) {
    // The upstream's clients close their pooled sockets and each posts the stop of its idle
    // sweep (a sleep on the fake clock that would otherwise stay parked, holding the client):
    // the io_context runs once more, on this thread, for the sweeps to end.
    http_upstream_.reset();
    io_.restart();
    io_.poll();
  }
}

int64_t ProxyHarness::open_connections() const {
  return metrics_->open_connections().value(ProxyPortLabels{port_});
}

std::vector<RecordedRequest> ProxyHarness::upstream_requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

std::vector<RecordedTunnel> ProxyHarness::wait_for_tunnels(size_t count) const {
  std::unique_lock lock(mutex_);
  changed_.wait(lock, [&] { return tunnels_.size() >= count; });
  return tunnels_;
}

void ProxyHarness::record_request(RecordedRequest request) {
  std::lock_guard lock(mutex_);
  requests_.push_back(std::move(request));
  changed_.notify_all();
}

void ProxyHarness::record_tunnel(RecordedTunnel tunnel) {
  std::lock_guard lock(mutex_);
  tunnels_.push_back(std::move(tunnel));
  changed_.notify_all();
}

CommandResult run_command(const std::string& command) {
  CommandResult result;
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) return result;
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, pipe)) > 0) result.output.append(buf, n);
  int status = ::pclose(pipe);
  result.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return result;
}

RawClient::RawClient(uint16_t port) : socket_(io_) {
  socket_.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
  // A guard against a hung test only; nothing waits for it to pass.
  timeval guard{30, 0};
  ::setsockopt(socket_.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &guard, sizeof guard);
}

void RawClient::send(std::string_view bytes) { asio::write(socket_, asio::buffer(bytes)); }

void RawClient::shutdown_send() { socket_.shutdown(tcp::socket::shutdown_send); }

std::string RawClient::read(std::string_view until) {
  std::string out;
  char buf[4096];
  for (;;) {
    boost::system::error_code ec;
    size_t n = socket_.read_some(asio::buffer(buf), ec);
    out.append(buf, n);
    if (ec) break;
    if (!until.empty() && out.find(until) != std::string::npos) break;
  }
  return out;
}

bool RawClient::closed_by_peer() {
  char buf[4096];
  for (;;) {
    boost::system::error_code ec;
    socket_.read_some(asio::buffer(buf), ec);
    if (ec) return ec == asio::error::eof || ec == asio::error::connection_reset;
  }
}

}  // namespace kestro::proxy::testing
