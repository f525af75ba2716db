#pragma once
// The byte stream under the control-plane channel: a TCP connection (each resolved address tried
// in turn), on the proxy route an HTTP/1.1 CONNECT tunnel through the upstream proxy, then TLS
// with the control-plane configuration. Every failure is an error with the fixed text of its
// step; the caller bounds the whole connection with its connect time-out.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl/stream.hpp>

#include "base/error.hpp"
#include "controlplane/transport/tls_config.hpp"

namespace kestro::controlplane {

using tcp = boost::asio::ip::tcp;

// A TCP socket that first hands out bytes already read from it (those that followed the proxy's
// reply head), then reads from the socket.
class PrefixedSocket {
 public:
  using executor_type = tcp::socket::executor_type;
  using lowest_layer_type = tcp::socket::lowest_layer_type;

  PrefixedSocket(tcp::socket socket, std::string prefix)
      : socket_(std::move(socket)), prefix_(std::move(prefix)) {}

  executor_type get_executor() noexcept { return socket_.get_executor(); }
  lowest_layer_type& lowest_layer() noexcept { return socket_.lowest_layer(); }
  const lowest_layer_type& lowest_layer() const noexcept { return socket_.lowest_layer(); }
  tcp::socket& socket() noexcept { return socket_; }

  template <class Buffers, class Token>
  auto async_read_some(const Buffers& buffers, Token&& token) {
    return boost::asio::async_initiate<Token, void(boost::system::error_code, size_t)>(
        [this](auto handler, const Buffers& buffers) {
          if (consumed_ < prefix_.size()) {
            size_t n = boost::asio::buffer_copy(buffers, boost::asio::buffer(prefix_) + consumed_);
            consumed_ += n;
            if (consumed_ == prefix_.size()) std::string().swap(prefix_), consumed_ = 0;
            auto ex = boost::asio::get_associated_executor(handler, socket_.get_executor());
            boost::asio::post(ex, [h = std::move(handler), n]() mutable {
              std::move(h)(boost::system::error_code{}, n);
            });
            return;
          }
          socket_.async_read_some(buffers, std::move(handler));
        },
        token, buffers);
  }

  template <class Buffers, class Token>
  auto async_write_some(const Buffers& buffers, Token&& token) {
    return socket_.async_write_some(buffers, std::forward<Token>(token));
  }

 private:
  tcp::socket socket_;
  std::string prefix_;
  size_t consumed_ = 0;
};

using TlsStream = boost::asio::ssl::stream<PrefixedSocket>;
using TlsStreamPtr = std::unique_ptr<TlsStream>;

// Resolves a host to the addresses to try, in order.
using Resolving = std::function<boost::asio::awaitable<Result<std::vector<tcp::endpoint>>>(
    std::string host, uint16_t port)>;
// The system resolver (getaddrinfo through Asio).
Resolving system_resolver();

// "TCP connect to {}:{} failed: {}" when no address connects ("could not resolve to any
// address" when there is none).
boost::asio::awaitable<Result<tcp::socket>> connect_tcp(boost::asio::any_io_executor ex,
                                                        const Resolving& resolve,
                                                        const std::string& host, uint16_t port);

// The direct route: TCP to host:port, then TLS for the host ("TLS handshake failed: {}").
boost::asio::awaitable<Result<TlsStreamPtr>> connect_direct(boost::asio::any_io_executor ex,
                                                            SharedTlsConfig tls,
                                                            const Resolving& resolve,
                                                            std::string host, uint16_t port);

// The proxy route's connector: cheap to copy; each `connect` makes a fresh connection.
class ProxyConnector {
 public:
  ProxyConnector(std::string proxy_host, SharedTlsConfig tls, uint16_t proxy_port,
                 Resolving resolve = system_resolver());

  const std::string& proxy_host() const noexcept { return proxy_host_; }
  uint16_t proxy_port() const noexcept { return proxy_port_; }

  // `destination` is "http://host:port" (port 443 when it names none).
  boost::asio::awaitable<Result<TlsStreamPtr>> connect(boost::asio::any_io_executor ex,
                                                       std::string_view destination) const;

 private:
  std::string proxy_host_;
  SharedTlsConfig tls_;
  uint16_t proxy_port_;
  Resolving resolve_;
};

// Host and port of an absolute URI's authority (brackets kept around IPv6); none when the URI
// has no host. The port is `default_port` when the authority names none.
struct HostPort {
  std::string host;
  uint16_t port;
};
std::optional<HostPort> split_uri_authority(std::string_view uri, uint16_t default_port);

}  // namespace kestro::controlplane
