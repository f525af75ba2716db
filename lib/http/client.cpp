#include "http/client.hpp"

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstring>
#include <iterator>
#include <map>
#include <mutex>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>

#include <boost/asio/write.hpp>
#include <fmt/format.h>

#include "base/ascii.hpp"
#include "base/close_on_exec.hpp"
#include "base/timeout.hpp"
#include "http/charset.hpp"
#include "http/client_body.hpp"
#include "http/client_parser.hpp"
#include "http/client_pool.hpp"
#include "http/client_tls.hpp"
#include "http/connect_tunnel.hpp"
#include "http/tls_stream.hpp"

namespace kestro::http {

namespace asio = boost::asio;
namespace beast = boost::beast;
using tcp = asio::ip::tcp;
using client_detail::client_error;
using client_detail::ClientTlsStream;
using client_detail::Connection;
using client_detail::ConnectionPool;
using client_detail::ConnectionPtr;
using client_detail::ResponseParser;
using client_detail::SessionCache;
using client_detail::with_stream;

namespace {

// The host as a resolver and TLS take it: IPv6 without brackets.
std::string dial_host(const url::Host& host) {
  if (const auto* v6 = std::get_if<url::Ipv6Address>(&host)) return url::to_string(*v6);
  return url::to_string(host);
}

bool is_redirect(uint16_t status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

bool same_origin(const url::Url& a, const url::Url& b) {
  return a.scheme() == b.scheme() && a.host() == b.host() &&
         a.port_or_known_default() == b.port_or_known_default();
}

// The target of a Location value, resolved against the URL it came from.
Result<url::Url> resolve_location(const url::Url& base, std::string_view location) {
  size_t colon = location.find(':');
  size_t stop = location.find_first_of("/?#");
  bool has_scheme = colon != std::string_view::npos && colon > 0 &&
                    (stop == std::string_view::npos || colon < stop);
  if (has_scheme) return url::Url::parse(location);
  std::string origin = base.scheme() + "://" + base.host_text();
  if (base.port()) origin += ":" + std::to_string(*base.port());
  std::string text;
  if (location.starts_with("//") || location.starts_with("\\\\")) {
    text = base.scheme() + ":" + std::string(location);
  } else if (location.starts_with("/") || location.starts_with("\\")) {
    text = origin + std::string(location);
  } else if (location.starts_with("?")) {
    text = origin + base.path() + std::string(location);
  } else if (location.starts_with("#") || location.empty()) {
    text = origin + base.path() + (base.query() ? "?" + *base.query() : "");
  } else {
    std::string dir = base.path().substr(0, base.path().rfind('/') + 1);
    text = origin + dir + std::string(location);
  }
  return url::Url::parse(text);
}

std::string host_header(const url::Url& url) {
  std::string out = url.host_text();
  if (url.port()) out += ":" + std::to_string(*url.port());
  return out;
}

std::string origin_form(const url::Url& url) {
  std::string out = url.path().empty() ? "/" : url.path();
  if (url.query()) out += "?" + *url.query();
  return out;
}

bool is_retryable(const boost::system::error_code& ec) {
  return ec == beast::http::error::end_of_stream || ec == asio::error::eof ||
         ec == asio::error::connection_reset || ec == asio::error::broken_pipe;
}

// The framing header the client sets itself, after every other field: a length, or chunked
// coding for a streamed body of no known size.
struct RequestFraming {
  std::optional<std::string> content_length;
  bool chunked = false;

  // Whether a field of the request or of the defaults is one this framing replaces.
  bool replaces(std::string_view name) const {
    return (content_length || chunked) && (name == "content-length" || name == "transfer-encoding");
  }
};

RequestFraming request_framing(const ClientRequest& request) {
  RequestFraming framing;
  if (request.streamed_body) {
    auto declared = request.headers.first("content-length");
    SizeHint hint = request.streamed_body->size_hint();
    if (declared) {
      framing.content_length = std::string(*declared);
    } else if (hint.upper && *hint.upper == hint.lower) {
      framing.content_length = std::to_string(hint.lower);
    } else {
      framing.chunked = true;
    }
  } else if (request.body) {
    framing.content_length = std::to_string(request.body->size());
  } else if (request.method == "POST" || request.method == "PUT" || request.method == "PATCH") {
    framing.content_length = "0";
  }
  return framing;
}

// The request line's target: the absolute form (for a proxy) or the origin form of the URL, or
// the request's own target.
void append_request_target(std::string& out, const ClientRequest& request, bool absolute_form) {
  const url::Url& url = request.url;
  if (absolute_form) {
    if (request.target) {
      out += url.scheme();
      out += "://";
      out += host_header(url);
      out += *request.target;
    } else {
      std::string href = url.href();
      if (auto hash = href.find('#'); hash != std::string::npos) href.resize(hash);
      out += href;
    }
  } else if (request.target) {
    out += *request.target;
  } else {
    out += origin_form(url);
  }
}

// Interim responses are skipped; the head of the final one is what the caller gets.
bool is_interim(const ResponseParser& parser) {
  unsigned status = parser.head.status;
  return status >= 100 && status < 200 && status != 101;
}

// What writing a request and reading its response head leave: the parser of the last head read
// and the first failure of each step.
struct HeadExchange {
  std::unique_ptr<ResponseParser> parser;
  boost::system::error_code write_error;
  boost::system::error_code read_error;
  // Under one race of the write and the reads: whether the write is still going, and the
  // deadline each step moves to the time-out past its own start.
  bool writing = true;
  MonotonicTime deadline{};
};

}  // namespace

struct Client::State : std::enable_shared_from_this<Client::State> {
  ClientSettings settings;
  ProxyMatcher proxy;
  std::shared_ptr<asio::ssl::context> tls;
  std::atomic<size_t> opened{0};
  std::shared_ptr<ConnectionPool> pool;

  asio::awaitable<Result<ConnectionPtr>> connect(const url::Url& url,
                                                 const std::optional<ProxyChoice>& via,
                                                 std::string key);
  asio::awaitable<Result<Response>> exchange(const ClientRequest& request,
                                             std::optional<MonotonicTime> deadline);
  // Writes the request and reads the response head into a parser the body continues with.
  asio::awaitable<Result<std::unique_ptr<ResponseParser>>> exchange_on(Connection& c,
                                                                       const ClientRequest& request,
                                                                       bool absolute_form,
                                                                       bool* retryable);
  // The request's head, written straight into one buffer: the start line, Host, the request's
  // fields, the defaults it does not set, User-Agent, the framing.
  std::string request_head(const ClientRequest& request, const RequestFraming& framing,
                           bool absolute_form) const;
  // A parser for one response head (and the body that follows it) of `request`.
  std::unique_ptr<ResponseParser> response_parser(const ClientRequest& request) const;
  // Writes `head` and `body`, then reads response heads until the final one, moving
  // `exchange.deadline` as each step starts (for `race_moving_deadline`).
  asio::awaitable<void> write_and_read_head(Connection& c, std::string_view head,
                                            std::string_view body, const ClientRequest& request,
                                            HeadExchange& exchange);
  // The error of a response head that did not read.
  Error response_head_failure(const boost::system::error_code& read_error,
                              const url::Url& url) const;
  // Writes and reads bounded by `io_timeout` (asio::error::timed_out when it passes).
  asio::awaitable<boost::system::error_code> timed_write(Connection& c, std::string_view head,
                                                         std::string_view body);
  asio::awaitable<boost::system::error_code> timed_write_bytes(Connection& c, std::string bytes);
  asio::awaitable<boost::system::error_code> timed_read_header(Connection& c,
                                                               ResponseParser& parser);
  // The same, without a time-out.
  // The request's head and (when not streamed) its body, in one write.
  static asio::awaitable<boost::system::error_code> write_request(Connection& c,
                                                                  std::string_view head,
                                                                  std::string_view body);
  static asio::awaitable<boost::system::error_code> read_header(Connection& c,
                                                                ResponseParser& parser);
  // Sends a streamed request body, raw or chunked.
  asio::awaitable<Status> send_body(Connection& c, Body& body, bool chunked, const url::Url& url);
};

namespace {

// Sleeps until `deadline` has passed, following it when it moves later meanwhile.
asio::awaitable<void> sleep_past(const Clocks& clocks, const MonotonicTime& deadline) {
  for (;;) {
    const MonotonicTime at = deadline;
    if (clocks.monotonic_now() >= at) co_return;
    bool slept = co_await clocks.sleep_until(at);
    if (!slept) co_return;
  }
}

// `op` raced against the clocks up to `deadline`, which `op` may move later as it goes from one
// step to the next; false when the deadline passed first (`op` was cancelled and has ended).
asio::awaitable<bool> race_moving_deadline(const Clocks& clocks, const MonotonicTime& deadline,
                                           asio::awaitable<void> op) {
  auto ex = co_await asio::this_coro::executor;
  auto [order, op_error, sleep_error] =
      co_await asio::experimental::make_parallel_group(
          asio::co_spawn(ex, std::move(op), asio::deferred),
          asio::co_spawn(ex, sleep_past(clocks, deadline), asio::deferred))
          .async_wait(asio::experimental::wait_for_one(), asio::deferred);
  (void)sleep_error;
  if (order[0] != 0) co_return false;
  if (op_error) std::rethrow_exception(op_error);
  co_return true;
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

std::string Client::State::request_head(const ClientRequest& request, const RequestFraming& framing,
                                        bool absolute_form) const {
  const url::Url& url = request.url;
  const bool streamed = request.streamed_body != nullptr;
  const bool own_user_agent = settings.user_agent && !request.headers.contains("user-agent") &&
                              !settings.default_headers.contains("user-agent");
  auto own_host = request.keep_host ? request.headers.first("host") : std::nullopt;
  std::string made_host;
  if (!own_host) made_host = host_header(url);
  const std::string_view host = own_host ? *own_host : std::string_view(made_host);

  std::string out;
  size_t size = request.method.size() + host.size() + 64;
  if (request.target) size += request.target->size();
  for (const auto& h : request.headers.entries()) size += h.name.size() + h.value.size() + 4;
  out.reserve(size);
  out += request.method;
  out += ' ';
  append_request_target(out, request, absolute_form);
  out += " HTTP/1.1\r\n";
  auto field = [&](std::string_view name, std::string_view value) {
    out += name;
    out += ": ";
    out += ascii::trim_ows(value);
    out += "\r\n";
  };
  field("Host", host);
  for (const auto& h : request.headers.entries()) {
    if (h.name == "host" || framing.replaces(h.name)) continue;
    if (streamed && (h.name == "transfer-encoding" || h.name == "content-length")) continue;
    field(h.name, h.value);
  }
  for (const auto& h : settings.default_headers.entries()) {
    if (!request.headers.contains(h.name) && !framing.replaces(h.name)) field(h.name, h.value);
  }
  if (own_user_agent) field("User-Agent", *settings.user_agent);
  if (framing.content_length) field("Content-Length", *framing.content_length);
  if (framing.chunked) field("Transfer-Encoding", "chunked");
  out += "\r\n";
  return out;
}

std::unique_ptr<ResponseParser> Client::State::response_parser(const ClientRequest& request) const {
  auto parser = std::make_unique<ResponseParser>();
  parser->header_limit(settings.max_head_bytes);
  parser->body_limit(boost::none);
  if (request.method == "HEAD") parser->skip(true);
  return parser;
}

// The socket operations are awaited here rather than through `write_request` and `read_header`:
// one coroutine frame less for each.
asio::awaitable<void> Client::State::write_and_read_head(Connection& c, std::string_view head,
                                                         std::string_view body,
                                                         const ClientRequest& request,
                                                         HeadExchange& exchange) {
  const Clocks& clocks = *settings.clocks;
  const Duration limit = *settings.io_timeout;
  const std::array<asio::const_buffer, 2> buffers{asio::buffer(head), asio::buffer(body)};
  auto [ec, n] = co_await with_stream(c, [&](auto& stream) {
    return asio::async_write(stream, buffers, asio::as_tuple(asio::use_awaitable));
  });
  (void)n;
  exchange.write_error = ec;
  if (exchange.write_error) co_return;
  exchange.writing = false;
  for (;;) {
    exchange.deadline = add_clamped(clocks.monotonic_now(), limit);
    exchange.parser = response_parser(request);
    auto [read_ec, read_n] = co_await with_stream(c, [&](auto& stream) {
      return beast::http::async_read_header(stream, c.buffer, *exchange.parser,
                                            asio::as_tuple(asio::use_awaitable));
    });
    (void)read_n;
    exchange.read_error = read_ec;
    if (exchange.read_error || !is_interim(*exchange.parser)) co_return;
  }
}

Error Client::State::response_head_failure(const boost::system::error_code& read_error,
                                           const url::Url& url) const {
  if (read_error == asio::error::timed_out) {
    return client_error(ClientError::Timeout, "timed out waiting for the response", url);
  }
  if (read_error == beast::http::error::header_limit) {
    return client_error(
        ClientError::Protocol,
        "response head larger than " + std::to_string(settings.max_head_bytes) + " bytes", url);
  }
  if (read_error == beast::http::error::end_of_stream) {
    return client_error(ClientError::Protocol, "connection closed before a response", url);
  }
  return client_error(ClientError::Protocol, "malformed response", url, read_error.message());
}

asio::awaitable<Result<std::unique_ptr<ResponseParser>>> Client::State::exchange_on(
    Connection& c, const ClientRequest& request, bool absolute_form, bool* retryable) {
  const url::Url& url = request.url;
  const bool streamed = request.streamed_body != nullptr;
  const RequestFraming framing = request_framing(request);
  const std::string head = request_head(request, framing, absolute_form);
  const std::string_view body_bytes =
      !streamed && request.body ? std::string_view(*request.body) : std::string_view();
  // A streamed body already at its end (a forwarded request without a body) leaves nothing to
  // send after a sized head: the request then goes out like one without a body, in the same
  // bytes.
  const bool body_follows =
      streamed && (framing.chunked || !request.streamed_body->is_end_stream());

  HeadExchange exchange;
  if (!body_follows && settings.io_timeout) {
    // The write and the reads of the head under one race: each step moves the deadline to the
    // time-out past its own start, as when each is raced alone, for one sleep instead of one per
    // step.
    const Clocks& clocks = *settings.clocks;
    exchange.deadline = add_clamped(clocks.monotonic_now(), *settings.io_timeout);
    bool in_time = co_await race_moving_deadline(
        clocks, exchange.deadline, write_and_read_head(c, head, body_bytes, request, exchange));
    if (!in_time) {
      (exchange.writing ? exchange.write_error : exchange.read_error) = asio::error::timed_out;
    }
  } else {
    exchange.write_error = co_await timed_write(c, head, body_bytes);
  }
  if (exchange.write_error) {
    *retryable = c.reused && is_retryable(exchange.write_error);
    co_return std::unexpected(client_error(ClientError::Protocol, "error sending the request", url,
                                           exchange.write_error.message()));
  }
  if (body_follows) {
    auto sent = co_await send_body(c, *request.streamed_body, framing.chunked, url);
    if (!sent) co_return pass_error(sent);
  }
  if (body_follows || !settings.io_timeout) {
    for (;;) {
      exchange.parser = response_parser(request);
      exchange.read_error = co_await timed_read_header(c, *exchange.parser);
      if (exchange.read_error || !is_interim(*exchange.parser)) break;
    }
  }
  if (exchange.read_error) {
    // A streamed body, once read, cannot be sent again.
    *retryable = c.reused && is_retryable(exchange.read_error) &&
                 (!streamed || request.streamed_body->is_end_stream());
    co_return std::unexpected(response_head_failure(exchange.read_error, url));
  }
  co_return std::move(exchange.parser);
}

// One socket operation under the per-operation time-out of the settings, when one is set.
template <class Op>
asio::awaitable<boost::system::error_code> with_io_timeout(const ClientSettings& settings, Op& op) {
  if (!settings.io_timeout) {
    auto ec = co_await op();
    co_return ec;
  }
  auto done = co_await with_timeout(*settings.clocks, *settings.io_timeout, op());
  if (!done) co_return make_error_code(asio::error::timed_out);
  co_return *done;
}

asio::awaitable<boost::system::error_code> Client::State::write_request(Connection& c,
                                                                        std::string_view head,
                                                                        std::string_view body) {
  const std::array<asio::const_buffer, 2> buffers{asio::buffer(head), asio::buffer(body)};
  auto [ec, n] = co_await with_stream(c, [&](auto& stream) {
    return asio::async_write(stream, buffers, asio::as_tuple(asio::use_awaitable));
  });
  (void)n;
  co_return ec;
}

asio::awaitable<boost::system::error_code> Client::State::timed_write(Connection& c,
                                                                      std::string_view head,
                                                                      std::string_view body) {
  auto op = [&]() { return write_request(c, head, body); };
  auto ec = co_await with_io_timeout(settings, op);
  co_return ec;
}

asio::awaitable<boost::system::error_code> Client::State::timed_write_bytes(Connection& c,
                                                                            std::string bytes) {
  auto op = [&]() -> asio::awaitable<boost::system::error_code> {
    auto [ec, n] = co_await with_stream(c, [&](auto& stream) {
      return asio::async_write(stream, asio::buffer(bytes), asio::as_tuple(asio::use_awaitable));
    });
    (void)n;
    co_return ec;
  };
  auto ec = co_await with_io_timeout(settings, op);
  co_return ec;
}

asio::awaitable<boost::system::error_code> Client::State::read_header(Connection& c,
                                                                      ResponseParser& parser) {
  auto [ec, n] = co_await with_stream(c, [&](auto& stream) {
    return beast::http::async_read_header(stream, c.buffer, parser,
                                          asio::as_tuple(asio::use_awaitable));
  });
  (void)n;
  co_return ec;
}

asio::awaitable<boost::system::error_code> Client::State::timed_read_header(
    Connection& c, ResponseParser& parser) {
  auto op = [&]() { return read_header(c, parser); };
  auto ec = co_await with_io_timeout(settings, op);
  co_return ec;
}

asio::awaitable<Status> Client::State::send_body(Connection& c, Body& body, bool chunked,
                                                 const url::Url& url) {
  for (;;) {
    auto frame = co_await body.next_frame();
    if (!frame) {
      co_return std::unexpected(Error::with_context(
          ClientError::Protocol, "error reading the request body (" + url_for_errors(url) + ")",
          std::move(frame.error())));
    }
    std::string bytes;
    bool end = false;
    if (auto* data = std::get_if<DataFrame>(&*frame)) {
      if (data->bytes.empty()) continue;
      if (chunked) {
        bytes = fmt::format("{:x}\r\n", data->bytes.size());
        bytes += data->bytes;
        bytes += "\r\n";
      } else {
        bytes = std::move(data->bytes);
      }
    } else if (auto* trailers = std::get_if<TrailersFrame>(&*frame)) {
      if (!chunked) continue;
      bytes = "0\r\n";
      for (const auto& t : trailers->trailers.entries()) {
        bytes += t.name;
        bytes += ": ";
        bytes += t.value;
        bytes += "\r\n";
      }
      bytes += "\r\n";
      chunked = false;  // the last chunk has been written
      end = true;
    } else {
      if (chunked) bytes = "0\r\n\r\n";
      end = true;
    }
    if (!bytes.empty()) {
      auto ec = co_await timed_write_bytes(c, std::move(bytes));
      if (ec) {
        co_return std::unexpected(
            client_error(ClientError::Protocol, "error sending the request body", url,
                         ec == asio::error::timed_out ? std::string("timed out") : ec.message()));
      }
    }
    if (end && std::holds_alternative<EndOfStream>(*frame)) co_return Status{};
    if (end) {
      // Trailers close a chunked body; the end of the stream follows.
      continue;
    }
  }
}

asio::awaitable<Result<Response>> Client::State::exchange(const ClientRequest& request,
                                                          std::optional<MonotonicTime> deadline) {
  const url::Url& url = request.url;
  auto via = proxy.intercept(url);
  std::string key;
  key.reserve(64);
  key += url.scheme();
  key += "://";
  key += host_header(url);
  if (via) {
    key += " via ";
    key += via->address.to_string();
  }
  // Idle connections are pooled per io_context: a connection's socket stays on the context (and
  // so the thread) that opened it, and a request on another context opens its own.
  {
    auto ex = co_await asio::this_coro::executor;
    fmt::format_to(std::back_inserter(key), " on {}",
                   static_cast<const void*>(&asio::query(ex, asio::execution::context)));
  }
  bool absolute_form = via && url.scheme() == "http";

  for (int attempt = 0;; ++attempt) {
    ConnectionPtr conn = pool->checkout(key);
    if (!conn) {
      Result<ConnectionPtr> made = std::unexpected(Error(std::string()));
      if (settings.connect_timeout) {
        auto r = co_await with_timeout(*settings.clocks, *settings.connect_timeout,
                                       connect(url, via, key));
        if (!r) {
          co_return std::unexpected(client_error(ClientError::Timeout, "connect timed out", url));
        }
        made = std::move(*r);
      } else {
        made = co_await connect(url, via, key);
      }
      if (!made) co_return pass_error(made);
      conn = std::move(*made);
    }

    bool retryable = false;
    auto parser = co_await exchange_on(*conn, request, absolute_form, &retryable);
    if (!parser) {
      conn->close();
      if (retryable && attempt == 0) continue;
      co_return pass_error(parser);
    }
    if (request.remote_endpoint != nullptr) *request.remote_endpoint = conn->remote;
    if ((*parser)->invalid_field) {
      conn->close();
      co_return std::unexpected(
          client_error(ClientError::Protocol, "malformed response", url, "invalid header field"));
    }
    ResponseHead head = std::move((*parser)->head);
    if ((*parser)->is_done()) {
      // The head alone completed the message: the connection goes back at once.
      if ((*parser)->keep_alive()) {
        auto ex = co_await asio::this_coro::executor;
        pool->give_back(std::move(conn), ex);
      } else {
        conn->close();
      }
      co_return Response{std::move(head), empty_body()};
    }
    co_return Response{std::move(head), client_detail::connection_body(
                                            pool, settings, std::move(conn), std::move(*parser),
                                            deadline, request.body_limit, url)};
  }
}

asio::awaitable<Result<Response>> Client::send(ClientRequest request) {
  std::shared_ptr<State> state = state_;
  const ClientSettings& settings = state->settings;
  const Clocks& clocks = *settings.clocks;
  if (request.url.scheme() != "http" && request.url.scheme() != "https") {
    co_return std::unexpected(
        client_error(ClientError::InvalidRequest, "unsupported URL scheme", request.url));
  }
  if (!request.url.host() || request.url.host_text().empty()) {
    co_return std::unexpected(
        client_error(ClientError::InvalidRequest, "URL without a host", request.url));
  }
  std::optional<MonotonicTime> deadline;
  if (settings.total_timeout) {
    if (settings.total_timeout->is_zero()) {
      co_return std::unexpected(
          client_error(ClientError::Timeout, "request timed out", request.url));
    }
    deadline = add_clamped(clocks.monotonic_now(), *settings.total_timeout);
  }
  for (uint32_t followed = 0;; ++followed) {
    Result<Response> response = std::unexpected(Error(std::string()));
    if (deadline) {
      auto now = clocks.monotonic_now();
      auto left = now >= *deadline ? Duration::zero() : Duration::from_chrono(*deadline - now);
      auto r = co_await with_timeout(clocks, left, state->exchange(request, deadline));
      if (!r) {
        co_return std::unexpected(
            client_error(ClientError::Timeout, "request timed out", request.url));
      }
      response = std::move(*r);
    } else {
      response = co_await state->exchange(request, deadline);
    }
    if (!response) co_return response;
    uint16_t status = response->head.status;
    auto location = response->head.headers.first("location");
    if (settings.redirects.limit == 0 || !is_redirect(status) || !location) co_return response;
    if (followed >= settings.redirects.limit) {
      co_return std::unexpected(client_error(
          ClientError::Redirect,
          "too many redirects (limit " + std::to_string(settings.redirects.limit) + ")",
          request.url));
    }
    auto next = resolve_location(request.url, *location);
    if (!next || (next->scheme() != "http" && next->scheme() != "https") || !next->host()) {
      co_return std::unexpected(
          client_error(ClientError::Redirect, "redirect to an unusable location", request.url));
    }
    if (!same_origin(request.url, *next)) {
      request.headers.remove("authorization");
      request.headers.remove("cookie");
      request.headers.remove("proxy-authorization");
    }
    bool to_get = (status == 303 && request.method != "HEAD") ||
                  ((status == 301 || status == 302) && request.method == "POST");
    if (to_get) {
      request.method = "GET";
      request.body.reset();
      request.headers.remove("content-length");
      request.headers.remove("content-type");
      request.headers.remove("transfer-encoding");
    }
    request.url = std::move(*next);
    // The redirect response's body is dropped with its connection.
  }
}

Client::Client(std::shared_ptr<State> state) : state_(std::move(state)) {}

Client::~Client() { state_->pool->close(); }

Result<std::shared_ptr<Client>> Client::create(ClientSettings settings) {
  auto state = std::make_shared<State>();
  auto tls = client_detail::make_tls_context(settings);
  if (!tls) return pass_error(tls);
  state->tls = std::move(*tls);
  state->proxy = settings.proxy ? *settings.proxy : ProxyMatcher::system();
  if (!settings.clocks) settings.clocks = system_clocks();
  state->settings = std::move(settings);
  state->pool = std::make_shared<ConnectionPool>(
      state->settings.clocks, state->settings.idle_timeout, state->settings.max_idle_per_origin);
  return std::shared_ptr<Client>(new Client(std::move(state)));
}

const ClientSettings& Client::settings() const noexcept { return state_->settings; }
size_t Client::connections_opened() const noexcept { return state_->opened.load(); }
size_t Client::idle_connections() const { return state_->pool->idle(); }
size_t Client::idle_connections_holding_buffers() const {
  return state_->pool->idle_holding_buffers();
}
size_t Client::close_idle_connections() { return state_->pool->close_idle(); }
TaskGroup& Client::tasks() noexcept { return state_->pool->tasks(); }
}  // namespace kestro::http

namespace kestro::http {

asio::awaitable<Result<std::string>> read_text(Response& response) {
  auto collected = co_await collect_body(*response.body);
  if (!collected) co_return pass_error(collected);
  co_return decode_body_text(collected->data, response.head.headers.first("content-type"));
}

}  // namespace kestro::http
