#pragma once
// A server for tests on 127.0.0.1 (a free port picked by the system), running on its own thread
// with its own io_context. Each accepted connection is handed to a handler coroutine: the raw
// socket (`LoopbackServer::plain`) or, after the TLS handshake, the TLS stream
// (`LoopbackServer::tls`). The server counts accepted connections, so tests can check reuse.
//
//   TestCa ca;
//   auto leaf = ca.issue_for({"localhost", "127.0.0.1"});
//   auto server = LoopbackServer::tls(make_server_tls_context(leaf),
//       [](LoopbackServer::TlsStream& s) -> asio::awaitable<void> {
//         co_await serve_http(s, [](const HttpRequest& req) {
//           return text_response(200, "hello");
//         });
//       });
//   // https://127.0.0.1:<server->port()>/ now answers "hello"
//
// `serve_http` reads requests with Beast and writes the handler's responses, keeping the
// connection open while both sides want keep-alive. A handler may throw to drop the connection.
// Destroying the server stops it and joins its thread; handlers still running are abandoned
// (their coroutine frames are destroyed with the io_context).

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>

#include "testing/test_ca.hpp"

namespace kestro::testing {

using HttpRequest = boost::beast::http::request<boost::beast::http::string_body>;
using HttpResponse = boost::beast::http::response<boost::beast::http::string_body>;

// A server-side TLS context presenting `cert` (its chain), TLS 1.2 or later. With
// `client_ca_pem`, a client certificate issued by that CA is required.
std::shared_ptr<boost::asio::ssl::context> make_server_tls_context(
    const IssuedCertificate& cert, std::string_view client_ca_pem = {});

class LoopbackServer {
 public:
  using TlsStream = boost::asio::ssl::stream<boost::asio::ip::tcp::socket>;
  using TlsHandler = std::function<boost::asio::awaitable<void>(TlsStream&)>;
  using PlainHandler = std::function<boost::asio::awaitable<void>(boost::asio::ip::tcp::socket&)>;

  static std::unique_ptr<LoopbackServer> plain(PlainHandler handler);
  // A failed handshake closes that connection and is counted in `handshake_failures`.
  static std::unique_ptr<LoopbackServer> tls(std::shared_ptr<boost::asio::ssl::context> context,
                                             TlsHandler handler);
  ~LoopbackServer();
  LoopbackServer(const LoopbackServer&) = delete;
  LoopbackServer& operator=(const LoopbackServer&) = delete;

  uint16_t port() const noexcept { return port_; }
  // "127.0.0.1:<port>"
  std::string authority() const;
  size_t connections() const noexcept { return connections_.load(); }
  size_t handshake_failures() const noexcept { return handshake_failures_.load(); }
  // Waits until at least `n` handshakes have failed, or 5 s have passed, and gives the count then.
  // A server sees a handshake the client refused only when the client's alert arrives, which can
  // be a moment after the client has reported its failure.
  size_t wait_for_handshake_failures(size_t n) const;

 private:
  LoopbackServer() = default;
  void start(std::function<boost::asio::awaitable<void>(boost::asio::ip::tcp::socket)> serve);

  boost::asio::io_context io_;
  boost::asio::ip::tcp::acceptor acceptor_{io_};
  std::shared_ptr<boost::asio::ssl::context> tls_;
  std::function<boost::asio::awaitable<void>(boost::asio::ip::tcp::socket)> serve_;
  uint16_t port_ = 0;
  std::atomic<size_t> connections_{0};
  std::atomic<size_t> handshake_failures_{0};
  mutable std::mutex failures_mutex_;
  mutable std::condition_variable failures_changed_;
  std::thread thread_;
};

// Serves HTTP/1.1 requests on `stream` until the peer closes, either side does not keep the
// connection alive, or the handler throws. Responses get Content-Length unless the handler set
// chunked transfer (`response.chunked(true)`).
boost::asio::awaitable<void> serve_http(LoopbackServer::TlsStream& stream,
                                        std::function<HttpResponse(const HttpRequest&)> handler);
boost::asio::awaitable<void> serve_http(boost::asio::ip::tcp::socket& socket,
                                        std::function<HttpResponse(const HttpRequest&)> handler);

// A response with a text body and Content-Type text/plain.
HttpResponse text_response(unsigned status, std::string body);

}  // namespace kestro::testing
