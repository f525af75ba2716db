#pragma once
// The HTTP client's state (client.cpp, client_connect.cpp, client_request.cpp,
// client_exchange.cpp; not for other users): the settings, proxy matcher, TLS context and pool
// that a client's requests share, and the steps of one exchange, each defined in the file of its
// topic.

#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/system/error_code.hpp>

#include "base/clock.hpp"
#include "base/error.hpp"
#include "http/body.hpp"
#include "http/client.hpp"
#include "http/client_parser.hpp"
#include "http/client_pool.hpp"

namespace kestro::http {

namespace client_detail {

// The Host header of a request to `url`: the host as written, with the port when the URL has one.
inline std::string host_header(const url::Url& url) {
  std::string out = url.host_text();
  if (url.port()) out += ":" + std::to_string(*url.port());
  return out;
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

// The framing of `request`: for a streamed body the request's Content-Length, else the body's
// exact size, else chunked; for a whole body its size; 0 for a POST, PUT or PATCH without one.
RequestFraming request_framing(const ClientRequest& request);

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

}  // namespace client_detail

struct Client::State : std::enable_shared_from_this<Client::State> {
  ClientSettings settings;
  ProxyMatcher proxy;
  std::shared_ptr<boost::asio::ssl::context> tls;
  std::atomic<size_t> opened{0};
  std::shared_ptr<client_detail::ConnectionPool> pool;

  boost::asio::awaitable<Result<client_detail::ConnectionPtr>> connect(
      const url::Url& url, const std::optional<ProxyChoice>& via, std::string key);
  boost::asio::awaitable<Result<Response>> exchange(const ClientRequest& request,
                                                    std::optional<MonotonicTime> deadline);
  // Writes the request and reads the response head into a parser the body continues with.
  boost::asio::awaitable<Result<std::unique_ptr<client_detail::ResponseParser>>> exchange_on(
      client_detail::Connection& c, const ClientRequest& request, bool absolute_form,
      bool* retryable);
  // The request's head, written straight into one buffer: the start line, Host, the request's
  // fields, the defaults it does not set, User-Agent, the framing.
  std::string request_head(const ClientRequest& request,
                           const client_detail::RequestFraming& framing, bool absolute_form) const;
  // A parser for one response head (and the body that follows it) of `request`.
  std::unique_ptr<client_detail::ResponseParser> response_parser(
      const ClientRequest& request) const;
  // Writes `head` and `body`, then reads response heads until the final one, moving
  // `exchange.deadline` as each step starts (for `race_moving_deadline`).
  boost::asio::awaitable<void> write_and_read_head(client_detail::Connection& c,
                                                   std::string_view head, std::string_view body,
                                                   const ClientRequest& request,
                                                   client_detail::HeadExchange& exchange);
  // The error of a response head that did not read.
  Error response_head_failure(const boost::system::error_code& read_error,
                              const url::Url& url) const;
  // Writes and reads bounded by `io_timeout` (asio::error::timed_out when it passes).
  boost::asio::awaitable<boost::system::error_code> timed_write(client_detail::Connection& c,
                                                                std::string_view head,
                                                                std::string_view body);
  boost::asio::awaitable<boost::system::error_code> timed_write_bytes(client_detail::Connection& c,
                                                                      std::string bytes);
  boost::asio::awaitable<boost::system::error_code> timed_read_header(
      client_detail::Connection& c, client_detail::ResponseParser& parser);
  // The same, without a time-out.
  // The request's head and (when not streamed) its body, in one write.
  static boost::asio::awaitable<boost::system::error_code> write_request(
      client_detail::Connection& c, std::string_view head, std::string_view body);
  static boost::asio::awaitable<boost::system::error_code> read_header(
      client_detail::Connection& c, client_detail::ResponseParser& parser);
  // Sends a streamed request body, raw or chunked.
  boost::asio::awaitable<Status> send_body(client_detail::Connection& c, Body& body, bool chunked,
                                           const url::Url& url);
};

}  // namespace kestro::http
