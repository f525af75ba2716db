// One exchange of the client: a connection from the pool or a new one, the request's head and
// body written, the response head read, each under the time-outs of the settings; a request whose
// reused connection turns out closed or reset is tried once more.

#include "http/client_state.hpp"

#include <array>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/read.hpp>
#include <fmt/format.h>

#include "base/timeout.hpp"
#include "http/client_body.hpp"
#include "http/client_parser.hpp"
#include "http/client_pool.hpp"

namespace kestro::http {

namespace asio = boost::asio;
namespace beast = boost::beast;
using client_detail::client_error;
using client_detail::Connection;
using client_detail::ConnectionPtr;
using client_detail::HeadExchange;
using client_detail::host_header;
using client_detail::request_framing;
using client_detail::RequestFraming;
using client_detail::ResponseParser;
using client_detail::with_stream;

namespace {

bool is_retryable(const boost::system::error_code& ec) {
  return ec == beast::http::error::end_of_stream || ec == asio::error::eof ||
         ec == asio::error::connection_reset || ec == asio::error::broken_pipe;
}

// Interim responses are skipped; the head of the final one is what the caller gets.
bool is_interim(const ResponseParser& parser) {
  unsigned status = parser.head.status;
  return status >= 100 && status < 200 && status != 101;
}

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

}  // namespace kestro::http
