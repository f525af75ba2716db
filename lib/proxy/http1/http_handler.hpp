#pragma once
// The HTTP protocol handler behind the proxy listener: for each request it runs the pause check,
// answers CONNECT, or builds and runs the request and response chains and returns the response
// they leave. The serving loop itself is `serve_http1_connection` (http1_server.hpp).

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "base/clock.hpp"
#include "directive/model.hpp"
#include "http/message.hpp"
#include "proxy/filters/chain_factory.hpp"
#include "proxy/exchange/control_plane.hpp"
#include "proxy/exchange/exchange.hpp"
#include "proxy/http1/connection_takeover.hpp"
#include "proxy/http1/tunnel.hpp"

namespace kestro::proxy {

// The protocol handler interface of the listener.
class ConnectionHandling {
 public:
  virtual ~ConnectionHandling() = default;
  // Serves the accepted connection, or the part of it the handler serves itself; never fails. The
  // socket stays the caller's (the listener closes it when it stops, through `stop`) and is used
  // in place. Returns what goes on with the connection, or none when the connection is over.
  virtual boost::asio::awaitable<std::unique_ptr<ConnectionTakeover>> handle_connection(
      boost::asio::ip::tcp::socket& socket, boost::asio::ip::tcp::endpoint client_address,
      std::optional<TimestampedPid> process, uint16_t proxy_port, GracefulStop& stop) = 0;
  virtual std::string_view name() const noexcept = 0;
};

inline constexpr uint64_t kDefaultInactivityTimeoutSecs = 3600;
inline constexpr uint64_t kHeaderReadTimeoutSecs = 30;
inline constexpr size_t kMaxReadBuffer = 417792;

// The state of one served connection.
struct ConnectionState {
  std::shared_ptr<const ProxiedConnection> connection;
  // Set on a decrypted tunnel: the CONNECT host and port, and the tunnel's directive request and
  // directive, which every request of the tunnel starts from.
  std::optional<std::string> tunnel_host;
  std::optional<uint16_t> tunnel_port;
  // Both held apart: an idle connection without a tunnel pays for neither.
  std::shared_ptr<const directive::DirectiveRequest> tunnel_directive_request;
  std::shared_ptr<const directive::AgentProxyDirective> tunnel_directive;
  uint8_t flag = 0;
  MonotonicTime last_activity{};
  // The listener's stop of the connection; in a decrypted tunnel, that of the connection that
  // carried the CONNECT.
  GracefulStop* stop = nullptr;
};

struct HttpHandlerOptions {
  ChainServices services;
  std::shared_ptr<PauseDetecting> pause;   // none: never paused
  std::shared_ptr<TunnelHandling> tunnel;  // none: tunnels are closed
  uint64_t inactivity_timeout_secs = kDefaultInactivityTimeoutSecs;
  ApplicationProtocol protocol = ApplicationProtocol::Http;
};

// A response to send, and for an accepted CONNECT the tunnel to start once it is written.
struct HandledRequest {
  http::Response response;
  std::optional<TunnelParameters> upgrade;
};

class HttpHandler final : public ConnectionHandling {
 public:
  explicit HttpHandler(HttpHandlerOptions options);

  // Returns the connection's serving itself as the takeover, started by the listener and parked
  // by it between requests; after a CONNECT that hands over the tunnel
  // (`TunnelHandling::run_tunnel`).
  boost::asio::awaitable<std::unique_ptr<ConnectionTakeover>> handle_connection(
      boost::asio::ip::tcp::socket& socket, boost::asio::ip::tcp::endpoint client_address,
      std::optional<TimestampedPid> process, uint16_t proxy_port, GracefulStop& stop) override;
  std::string_view name() const noexcept override { return "HTTP"; }

  // One request: pause check, CONNECT answer, or both chains. `host`: the parse of the request's
  // Host header the serving loop has made, which the exchange reuses. Both are taken by reference
  // (the frame stays small): they must outlive the await, as a temporary in the awaiting
  // expression does.
  boost::asio::awaitable<HandledRequest> handle_http_request(
      http::Request&& request, ConnectionState& state,
      std::optional<ParsedHostText>&& host = std::nullopt);

  // The connection record of a new connection, with a new id.
  ConnectionState new_connection_state(boost::asio::ip::tcp::endpoint client_address,
                                       std::optional<TimestampedPid> process,
                                       uint16_t proxy_port) const;

  const Clocks& clocks() const noexcept { return *factory_.services().clocks; }
  uint64_t inactivity_timeout_secs() const noexcept { return options_.inactivity_timeout_secs; }
  TunnelHandling& tunnel() const noexcept { return *options_.tunnel; }
  const ChainFactory& factory() const noexcept { return factory_; }

 private:
  HttpHandlerOptions options_;
  ChainFactory factory_;
  // Built once: the filters are configuration; each exchange's state is in its context.
  FilterChain request_chain_;
  FilterChain response_chain_;
};

// The proxy's own answer with an empty body.
http::Response status_response(uint16_t status);

}  // namespace kestro::proxy
