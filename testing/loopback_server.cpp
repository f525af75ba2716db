#include "testing/loopback_server.hpp"

#include <openssl/ssl.h>

#include <chrono>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/write.hpp>

#include "testing/waiting.hpp"
#include <stdexcept>

namespace kestro::testing {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using asio::ip::tcp;

std::shared_ptr<asio::ssl::context> make_server_tls_context(const IssuedCertificate& cert,
                                                            std::string_view client_ca_pem) {
  auto ctx = std::make_shared<asio::ssl::context>(asio::ssl::context::tls_server);
  SSL_CTX_set_min_proto_version(ctx->native_handle(), TLS1_2_VERSION);
  ctx->use_certificate_chain(asio::buffer(cert.chain_pem));
  ctx->use_private_key(asio::buffer(cert.key_pem), asio::ssl::context::pem);
  if (!client_ca_pem.empty()) {
    ctx->add_certificate_authority(asio::buffer(client_ca_pem.data(), client_ca_pem.size()));
    ctx->set_verify_mode(asio::ssl::verify_peer | asio::ssl::verify_fail_if_no_peer_cert);
  }
  return ctx;
}

std::unique_ptr<LoopbackServer> LoopbackServer::plain(PlainHandler handler) {
  std::unique_ptr<LoopbackServer> server(new LoopbackServer);
  server->start([handler = std::move(handler)](tcp::socket socket) -> asio::awaitable<void> {
    co_await handler(socket);
  });
  return server;
}

size_t LoopbackServer::wait_for_handshake_failures(size_t n) const {
  std::unique_lock lock(failures_mutex_);
  failures_changed_.wait_for(lock, kWaitLimit, [&] { return handshake_failures_.load() >= n; });
  return handshake_failures_.load();
}

std::unique_ptr<LoopbackServer> LoopbackServer::tls(std::shared_ptr<asio::ssl::context> context,
                                                    TlsHandler handler) {
  std::unique_ptr<LoopbackServer> server(new LoopbackServer);
  server->tls_ = std::move(context);
  LoopbackServer* self = server.get();
  server->start([self, handler = std::move(handler)](tcp::socket socket) -> asio::awaitable<void> {
    TlsStream stream(std::move(socket), *self->tls_);
    boost::system::error_code ec;
    co_await stream.async_handshake(asio::ssl::stream_base::server,
                                    asio::redirect_error(asio::use_awaitable, ec));
    if (ec) {
      {
        std::lock_guard lock(self->failures_mutex_);
        ++self->handshake_failures_;
      }
      self->failures_changed_.notify_all();
      co_return;
    }
    co_await handler(stream);
  });
  return server;
}

void LoopbackServer::start(std::function<asio::awaitable<void>(tcp::socket)> serve) {
  tcp::endpoint endpoint(asio::ip::make_address("127.0.0.1"), 0);
  acceptor_.open(endpoint.protocol());
  acceptor_.set_option(tcp::acceptor::reuse_address(true));
  acceptor_.bind(endpoint);
  acceptor_.listen();
  port_ = acceptor_.local_endpoint().port();
  serve_ = std::move(serve);
  asio::co_spawn(
      io_,
      [this]() -> asio::awaitable<void> {
        for (;;) {
          boost::system::error_code ec;
          tcp::socket socket =
              co_await acceptor_.async_accept(asio::redirect_error(asio::use_awaitable, ec));
          if (ec) co_return;
          socket.set_option(tcp::no_delay(true), ec);
          ++connections_;
          asio::co_spawn(
              io_,
              [this, s = std::move(socket)]() mutable -> asio::awaitable<void> {
                try {
                  co_await serve_(std::move(s));
                } catch (const std::exception&) {
                  // A handler that throws drops its connection.
                }
              },
              asio::detached);
        }
      },
      asio::detached);
  thread_ = std::thread([this] { io_.run(); });
}

LoopbackServer::~LoopbackServer() {
  asio::post(io_, [this] {
    boost::system::error_code ignored;
    acceptor_.close(ignored);
  });
  io_.stop();
  if (thread_.joinable()) thread_.join();
}

std::string LoopbackServer::authority() const { return "127.0.0.1:" + std::to_string(port_); }

namespace {

template <class Stream>
asio::awaitable<void> serve_http_on(Stream& stream,
                                    std::function<HttpResponse(const HttpRequest&)> handler) {
  boost::beast::flat_buffer buffer;
  for (;;) {
    HttpRequest request;
    boost::system::error_code ec;
    co_await http::async_read(stream, buffer, request,
                              asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return;
    HttpResponse response = handler(request);
    response.version(request.version());
    bool keep_alive = request.keep_alive() && response.keep_alive();
    response.keep_alive(keep_alive);
    if (!response.chunked()) response.prepare_payload();
    co_await http::async_write(stream, response, asio::redirect_error(asio::use_awaitable, ec));
    if (ec || !keep_alive) co_return;
  }
}

}  // namespace

asio::awaitable<void> serve_http(LoopbackServer::TlsStream& stream,
                                 std::function<HttpResponse(const HttpRequest&)> handler) {
  co_await serve_http_on(stream, std::move(handler));
  boost::system::error_code ec;
  co_await stream.async_shutdown(asio::redirect_error(asio::use_awaitable, ec));
}

asio::awaitable<void> serve_http(tcp::socket& socket,
                                 std::function<HttpResponse(const HttpRequest&)> handler) {
  co_await serve_http_on(socket, std::move(handler));
  boost::system::error_code ec;
  socket.shutdown(tcp::socket::shutdown_send, ec);
}

HttpResponse text_response(unsigned status, std::string body) {
  HttpResponse response(static_cast<http::status>(status), 11);
  response.set(http::field::content_type, "text/plain");
  response.body() = std::move(body);
  return response;
}

}  // namespace kestro::testing
