#pragma once
// The program's HTTP/1.1 client (Beast over Asio coroutines, TLS by OpenSSL), used by every
// component that sends a request of its own.
//
//   ClientSettings settings;
//   settings.total_timeout = Duration::from_secs(30);
//   auto client = Client::create(settings);                    // Result<shared_ptr<Client>>
//   auto response = co_await (*client)->send({.method = "GET", .url = *url});
//   auto text = co_await read_text(*response);                 // whole body, decoded
//
// - Time-outs run on the settings' clocks (`with_timeout`): the connect time-out covers name
//   resolution, TCP, the proxy's CONNECT and the TLS handshake; the total time-out runs from the
//   start of `send` until the last byte of the body has been read. Zero means the request times
//   out at once. No limit when unset.
// - TLS is always verified: the trust anchors are the platform's (the file or directories named
//   by SSL_CERT_FILE / SSL_CERT_DIR when set, else the Debian bundle; http/platform_roots.hpp,
//   read once per process and set of sources) plus the extra anchors;
//   the host name or IP address is checked against the certificate; SNI is sent for names only;
//   TLS 1.2 or later.
// - Connections are kept alive and reused within one client (bounded per origin and io_context: a
//   connection is reused only by requests on the io_context that opened it, so that it stays on
//   that context's thread); an idle one is closed after `idle_timeout`. Requests may run concurrently; each uses its own connection.
// - The upstream proxy comes from the matcher: http requests go to it in absolute form, https
//   requests through a CONNECT tunnel. Proxy credentials are never sent.
// - Redirects are followed only as the policy allows. A redirect to another origin drops
//   authorization, cookie and proxy-authorization; 303, and 301/302 after a POST, turn into GET
//   without a body.
// - The response body streams as `Body` frames while the connection is in use; reading it to
//   its end gives the connection back. `body_limit` caps the bytes a response body may have.
// - Errors are `ClientError` values whose message names what failed and the request URL without
//   its query and user information; header values and bodies never appear in them.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <openssl/types.h>

#include "base/task_group.hpp"
#include "base/clock.hpp"
#include "base/cli.hpp"
#include "base/duration.hpp"
#include "base/error.hpp"
#include "http/client_settings.hpp"
#include "http/headers.hpp"
#include "http/message.hpp"
#include "http/proxy_matcher.hpp"
#include "url/url.hpp"

namespace kestro::http {

struct ClientRequest {
  std::string method = "GET";
  url::Url url;
  HeaderMap headers;
  std::optional<std::string> body;
  // The largest response body accepted, in bytes; none for no limit.
  std::optional<uint64_t> body_limit;

  // For forwarding (the proxy's upstream connection):
  // A streamed body, sent frame by frame instead of `body`: framed by the request's
  // Content-Length when it has one, else by the body's exact size, else chunked (trailers after
  // the last chunk). The request's own transfer-encoding header is not sent.
  std::shared_ptr<Body> streamed_body;
  // The origin-form target (path and query) exactly as given; none: made from `url`.
  std::optional<std::string> target;
  // Sends the request's own Host header (when it has one) instead of one made from `url`.
  bool keep_host = false;
  // When set, receives the address of the connection (server or proxy) that carried the
  // exchange.
  boost::asio::ip::tcp::endpoint* remote_endpoint = nullptr;
};

class Client {
 public:
  static Result<std::shared_ptr<Client>> create(ClientSettings settings);
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Sends the request and returns the response once its head has arrived; the body streams.
  boost::asio::awaitable<Result<Response>> send(ClientRequest request);

  const ClientSettings& settings() const noexcept;
  // Connections opened so far and connections now idle in the pool (tests, benchmarks).
  size_t connections_opened() const noexcept;
  size_t idle_connections() const;
  // Idle connections that still hold a buffer only a busy one needs (TLS record buffers, sealed
  // records' room, a grown read buffer): none once each went idle (tests).
  size_t idle_connections_holding_buffers() const;
  // Closes every idle connection of the pool now (a later request opens a new one); returns how
  // many were closed. Requests under way keep theirs.
  size_t close_idle_connections();
  // The client's own tasks (the pool's sweeper, started when a connection first goes idle): its
  // end cancels them; an owner that must see them gone drains them.
  TaskGroup& tasks() noexcept;

  struct State;

 private:
  explicit Client(std::shared_ptr<State> state);
  std::shared_ptr<State> state_;
};

// The whole body as UTF-8 text, decoded by the charset of the response's Content-Type (see
// charset.hpp).
boost::asio::awaitable<Result<std::string>> read_text(Response& response);

}  // namespace kestro::http
