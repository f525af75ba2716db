// The listener's plain connections: their serving over the TCP socket, built here, and the
// hand-off of an accepted CONNECT to the tunnel.
#include "proxy/http1/http1_server_impl.hpp"

#include <memory>
#include <optional>
#include <string>
#include <utility>

namespace kestro::proxy {

namespace asio = boost::asio;
using asio::ip::tcp;

template class Http1Connection<tcp::socket>;

namespace {

class TunnelTakeover final : public ConnectionTakeover {
 public:
  TunnelTakeover(std::shared_ptr<TunnelHandling> tunnel, std::string leftover,
                 TunnelParameters parameters)
      : tunnel_(std::move(tunnel)),
        leftover_(std::move(leftover)),
        parameters_(std::move(parameters)) {}

  // The tunnel runs once; what it hands on (a decrypted tunnel's serving) takes over from it.
  asio::awaitable<ConnectionStep> run(tcp::socket& socket, ConnectionWake) override {
    std::unique_ptr<ConnectionTakeover> next =
        co_await tunnel_->run_tunnel(socket, std::move(leftover_), std::move(parameters_));
    co_return ConnectionStep{std::nullopt, std::move(next)};
  }

 private:
  std::shared_ptr<TunnelHandling> tunnel_;
  std::string leftover_;
  TunnelParameters parameters_;
};

// A plain connection of the listener's, counted as open until a CONNECT makes it a tunnel.
class PlainConnection final : public Http1Connection<tcp::socket> {
 public:
  PlainConnection(tcp::socket& socket, ConnectionState state, HttpHandler& handler,
                  std::shared_ptr<TunnelHandling> tunnel)
      : Http1Connection(socket, std::move(state), handler), tunnel_(std::move(tunnel)) {}
  bool counted_as_open() const noexcept override { return true; }

 protected:
  std::unique_ptr<ConnectionTakeover> upgrade(UpgradeHandoff handoff) override {
    return std::make_unique<TunnelTakeover>(tunnel_, std::move(handoff.leftover),
                                            std::move(handoff.parameters));
  }

 private:
  std::shared_ptr<TunnelHandling> tunnel_;
};

}  // namespace

// A connection's serving is the HTTP/1.1 serving built above for the socket, run part by part by
// the listener: the handler's entry point is defined beside it.
asio::awaitable<std::unique_ptr<ConnectionTakeover>> HttpHandler::handle_connection(
    tcp::socket& socket, tcp::endpoint client_address, std::optional<TimestampedPid> process,
    uint16_t proxy_port, GracefulStop& stop) {
  ConnectionState state = new_connection_state(client_address, process, proxy_port);
  state.stop = &stop;
  // A response goes out in several writes (head, body; TLS records in a tunnel): without this
  // the later ones wait for the client's delayed acknowledgement of the first (about 40 ms).
  boost::system::error_code ignored;
  socket.set_option(tcp::no_delay(true), ignored);
  co_return std::make_unique<PlainConnection>(socket, std::move(state), *this, options_.tunnel);
}

}  // namespace kestro::proxy
