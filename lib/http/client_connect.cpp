// A new connection of the client: name resolution, TCP, the proxy's CONNECT tunnel and the TLS
// handshake, its session resumed from the client's cache when one is there.

#include "http/client_state.hpp"

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>

#include <memory>
#include <optional>
#include <string>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/close_on_exec.hpp"
#include "http/client_body.hpp"
#include "http/client_tls.hpp"
#include "http/connect_tunnel.hpp"
#include "http/tls_stream.hpp"

namespace kestro::http {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using client_detail::client_error;
using client_detail::ClientTlsStream;
using client_detail::Connection;
using client_detail::ConnectionPtr;
using client_detail::host_header;
using client_detail::SessionCache;

namespace {

// The host as a resolver and TLS take it: IPv6 without brackets.
std::string dial_host(const url::Host& host) {
  if (const auto* v6 = std::get_if<url::Ipv6Address>(&host)) return url::to_string(*v6);
  return url::to_string(host);
}

}  // namespace

asio::awaitable<Result<ConnectionPtr>> Client::State::connect(const url::Url& url,
                                                              const std::optional<ProxyChoice>& via,
                                                              std::string key) {
  auto ex = co_await asio::this_coro::executor;
  std::string host = via ? via->address.host : dial_host(*url.host());
  uint16_t port = via ? via->address.port_or_default() : *url.port_or_known_default();
  tcp::resolver resolver(ex);
  auto [resolve_error, endpoints] = co_await resolver.async_resolve(
      host, std::to_string(port), asio::as_tuple(asio::use_awaitable));
  if (resolve_error) {
    co_return std::unexpected(client_error(ClientError::Resolve, "could not resolve " + host, url,
                                           resolve_error.message()));
  }
  tcp::socket socket(ex);
  auto [connect_error, endpoint] = co_await connect_close_on_exec(socket, endpoints);
  if (connect_error) {
    co_return std::unexpected(client_error(
        ClientError::Connect,
        std::string(via ? "could not connect to the proxy " : "could not connect to ") + host +
            ":" + std::to_string(port),
        url, connect_error.message()));
  }
  boost::system::error_code ignored;
  socket.set_option(tcp::no_delay(true), ignored);
  auto conn = std::make_unique<Connection>(std::move(socket));
  conn->remote = endpoint;
  conn->key = std::move(key);
  ++opened;
  if (url.scheme() != "https") co_return conn;

  std::string target_host = dial_host(*url.host());
  if (via) {
    std::string target = host_header(url);
    if (!url.port()) target += ":443";
    auto tunnel = co_await connect_tunnel(*conn->plain, target);
    if (!tunnel) {
      co_return std::unexpected(Error::with_context(
          ClientError::Proxy, "proxy tunnel failed (" + url_for_errors(url) + ")",
          std::move(tunnel.error())));
    }
    if (!tunnel->early_data.empty()) {
      co_return std::unexpected(client_error(ClientError::Proxy, "proxy tunnel failed", url,
                                             "data before the TLS handshake"));
    }
  }
  conn->tls = std::make_unique<ClientTlsStream>(std::move(*conn->plain), tls->native_handle());
  conn->plain.reset();
  SSL* ssl = conn->tls->native_handle();
  bool is_name = std::holds_alternative<url::Domain>(*url.host());
  if (is_name) {
    SSL_set_tlsext_host_name(ssl, target_host.c_str());
    SSL_set_hostflags(ssl, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
    SSL_set1_host(ssl, target_host.c_str());
  } else {
    X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), target_host.c_str());
  }
  SessionCache* sessions = SessionCache::of(tls->native_handle());
  if (sessions) {
    SSL_set_ex_data(ssl, SessionCache::ssl_index(), new std::string(conn->key));
    if (SSL_SESSION* session = sessions->get1(conn->key)) {
      SSL_set_session(ssl, session);
      SSL_SESSION_free(session);
    }
  }
  auto [handshake_error] = co_await conn->tls->async_handshake(asio::ssl::stream_base::client,
                                                               asio::as_tuple(asio::use_awaitable));
  if (handshake_error) {
    if (sessions) sessions->drop(conn->key);
    long verify = SSL_get_verify_result(ssl);
    std::string reason = verify != X509_V_OK ? std::string("certificate verify failed: ") +
                                                   X509_verify_cert_error_string(verify)
                                             : handshake_error.message();
    ERR_clear_error();
    co_return std::unexpected(client_error(ClientError::Tls, "TLS handshake failed", url, reason));
  }
  co_return conn;
}

}  // namespace kestro::http
