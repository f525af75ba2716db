#include "controlplane/transport/connector.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <fmt/format.h>

#include "base/close_on_exec.hpp"
#include "base/logging.hpp"
#include "http/connect_tunnel.hpp"

namespace kestro::controlplane {
namespace {

namespace asio = boost::asio;
constexpr log::Target kLog{"kestro_controlplane::connection"};
constexpr auto kAwait = asio::as_tuple(asio::use_awaitable);

std::string_view strip_brackets(std::string_view host) {
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    return host.substr(1, host.size() - 2);
  }
  return host;
}

// The TLS client handshake on an established stream, for `host`.
asio::awaitable<Result<TlsStreamPtr>> handshake(tcp::socket socket, std::string leftover,
                                                const SharedTlsConfig& tls, std::string_view host,
                                                std::string_view failure_prefix) {
  auto name = server_name_from_host(host);
  if (!name) co_return pass_error(name);
  auto stream = std::make_unique<TlsStream>(PrefixedSocket(std::move(socket), std::move(leftover)),
                                            tls->context());
  if (!prepare_connection(stream->native_handle(), *name)) {
    co_return fail(fmt::format("invalid server name: {}", name->text));
  }
  auto [ec] = co_await stream->async_handshake(asio::ssl::stream_base::client, kAwait);
  if (ec) co_return fail(fmt::format("{}: {}", failure_prefix, ec.message()));
  if (auto alpn = check_negotiated_protocol(stream->native_handle()); !alpn) {
    co_return fail(fmt::format("{}: {}", failure_prefix, alpn.error().message()));
  }
  co_return stream;
}

Error connect_handshake_error(std::string_view target, std::string inner) {
  return Error(fmt::format("CONNECT handshake to {} failed: {}", target, inner));
}

// The CONNECT exchange; on success the bytes that followed the reply head.
asio::awaitable<Result<std::string>> connect_exchange(tcp::socket& socket,
                                                      std::string_view target) {
  auto reply = co_await http::connect_tunnel(socket, target);
  if (!reply) co_return std::unexpected(connect_handshake_error(target, reply.error().message()));
  co_return std::move(reply->early_data);
}

}  // namespace

Resolving system_resolver() {
  return
      [](std::string host, uint16_t port) -> asio::awaitable<Result<std::vector<tcp::endpoint>>> {
        tcp::resolver resolver(co_await asio::this_coro::executor);
        auto [ec, results] = co_await resolver.async_resolve(std::string(strip_brackets(host)),
                                                             std::to_string(port), kAwait);
        if (ec) co_return fail(ec.message());
        std::vector<tcp::endpoint> out;
        for (const auto& r : results) out.push_back(r.endpoint());
        co_return out;
      };
}

asio::awaitable<Result<tcp::socket>> connect_tcp(asio::any_io_executor ex, const Resolving& resolve,
                                                 const std::string& host, uint16_t port) {
  auto failure = [&](std::string_view reason) {
    return fail(fmt::format("TCP connect to {}:{} failed: {}", host, port, reason));
  };
  auto addresses = co_await resolve(host, port);
  if (!addresses) co_return failure(addresses.error().message());
  if (addresses->empty()) co_return failure("could not resolve to any address");
  boost::system::error_code last;
  for (const auto& endpoint : *addresses) {
    tcp::socket socket(ex);
    if (auto opened = open_close_on_exec(socket, endpoint.protocol()); opened) {
      last = opened;
      continue;
    }
    auto [ec] = co_await socket.async_connect(endpoint, kAwait);
    if (!ec) {
      socket.set_option(tcp::no_delay(true), ec);
      co_return socket;
    }
    last = ec;
    if (ec == asio::error::operation_aborted) break;
  }
  co_return failure(last.message());
}

asio::awaitable<Result<TlsStreamPtr>> connect_direct(asio::any_io_executor ex, SharedTlsConfig tls,
                                                     const Resolving& resolve, std::string host,
                                                     uint16_t port) {
  auto socket = co_await connect_tcp(ex, resolve, host, port);
  if (!socket) co_return pass_error(socket);
  co_return co_await handshake(std::move(*socket), {}, tls, host, "TLS handshake failed");
}

ProxyConnector::ProxyConnector(std::string proxy_host, SharedTlsConfig tls, uint16_t proxy_port,
                               Resolving resolve)
    : proxy_host_(std::move(proxy_host)),
      tls_(std::move(tls)),
      proxy_port_(proxy_port),
      resolve_(std::move(resolve)) {}

asio::awaitable<Result<TlsStreamPtr>> ProxyConnector::connect(asio::any_io_executor ex,
                                                              std::string_view destination) const {
  auto target_address = split_uri_authority(destination, 443);
  if (!target_address) co_return fail("target URI missing host");
  std::string target = fmt::format("{}:{}", target_address->host, target_address->port);

  auto socket = co_await connect_tcp(ex, resolve_, proxy_host_, proxy_port_);
  if (!socket) co_return pass_error(socket);
  kLog.debug("connected to upstream HTTP proxy at: {}:{}", proxy_host_, proxy_port_);

  auto leftover = co_await connect_exchange(*socket, target);
  if (!leftover) co_return pass_error(leftover);
  kLog.debug("CONNECT tunnel established to {}", target);

  auto stream =
      co_await handshake(std::move(*socket), std::move(*leftover), tls_, target_address->host,
                         "TLS handshake through upstream HTTP proxy failed");
  if (stream) kLog.debug("TLS handshake to {} complete", target);
  co_return stream;
}

std::optional<HostPort> split_uri_authority(std::string_view uri, uint16_t default_port) {
  size_t scheme_end = uri.find("://");
  std::string_view rest = scheme_end == std::string_view::npos ? uri : uri.substr(scheme_end + 3);
  std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
  if (size_t at = authority.rfind('@'); at != std::string_view::npos) {
    authority = authority.substr(at + 1);
  }
  std::string_view host = authority;
  std::string_view port_text;
  if (!authority.empty() && authority.front() == '[') {
    size_t close = authority.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    host = authority.substr(0, close + 1);
    std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return std::nullopt;
      port_text = after.substr(1);
    }
  } else if (size_t colon = authority.rfind(':'); colon != std::string_view::npos) {
    host = authority.substr(0, colon);
    port_text = authority.substr(colon + 1);
  }
  if (host.empty()) return std::nullopt;
  uint32_t port = default_port;
  if (!port_text.empty()) {
    port = 0;
    for (char c : port_text) {
      if (c < '0' || c > '9') return std::nullopt;
      port = port * 10 + static_cast<uint32_t>(c - '0');
      if (port > 65535) return std::nullopt;
    }
  }
  return HostPort{std::string(host), static_cast<uint16_t>(port)};
}

}  // namespace kestro::controlplane
