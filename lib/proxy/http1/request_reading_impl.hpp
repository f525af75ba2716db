#pragma once
// Reading a request's head from the stream, for any stream: the wait for its first byte, the
// reads until the parser has the whole head, and what has arrived at a stream seen readable.
// Template definitions of http1_server.hpp's serving (http1_server_impl.hpp includes them all).

#include <algorithm>
#include <stdexcept>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/socket_base.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/http/error.hpp>

#include "proxy/http1/http1_server.hpp"

namespace kestro::proxy::detail {

// Feeds `buffers` to the parser. A field (in the head or in the trailers) whose name or value is
// longer than the parser's message storage holds (64 KiB each) makes the parser throw rather than
// fail: that is a malformed message like any other, and fails with `bad_value`.
template <class Buffers>
size_t put_message_bytes(
    boost::beast::http::request_parser<boost::beast::http::buffer_body>& parser,
    const Buffers& buffers, boost::system::error_code& ec) {
  try {
    return parser.put(buffers, ec);
  } catch (const std::length_error&) {
    ec = boost::beast::http::error::bad_value;
    return 0;
  }
}

// The wait for the next request's first byte (http1_server.hpp).
template <class Stream>
boost::asio::awaitable<boost::system::error_code> wait_for_bytes(
    Stream& stream, boost::beast::flat_buffer& buffer) {
  namespace asio = boost::asio;
  if (buffer.size() > 0) co_return boost::system::error_code{};
  if constexpr (
      requires { stream.async_wait(asio::socket_base::wait_read, asio::use_awaitable); } &&
      !requires(boost::system::error_code & ec) { stream.available(ec); }) {
    // A stream that can wait but not tell what has arrived (TLS): the buffer is taken only once
    // something has, so that an idle connection holds none.
    auto [ec] = co_await stream.async_wait(asio::socket_base::wait_read,
                                           asio::as_tuple(asio::use_awaitable));
    if (ec) co_return ec;
    auto space = buffer.prepare(std::min<size_t>(kReadChunk, buffer.max_size() - buffer.size()));
    auto [read_error, n] =
        co_await stream.async_read_some(space, asio::as_tuple(asio::use_awaitable));
    buffer.commit(n);
    co_return read_error;
  } else if constexpr (requires {
                         stream.async_wait(asio::socket_base::wait_read, asio::use_awaitable);
                       }) {
    auto [ec] = co_await stream.async_wait(asio::socket_base::wait_read,
                                           asio::as_tuple(asio::use_awaitable));
    if (ec) co_return ec;
    // What has arrived is taken now, without blocking: a head that came in one piece is then
    // parsed without another wait.
    boost::system::error_code ignored;
    if (stream.available(ignored) > 0) {
      auto space = buffer.prepare(std::min<size_t>(kReadChunk, buffer.max_size() - buffer.size()));
      buffer.commit(stream.read_some(space, ignored));
    }
    co_return ec;
  } else {
    auto space = buffer.prepare(512);
    auto [ec, n] = co_await stream.async_read_some(space, asio::as_tuple(asio::use_awaitable));
    buffer.commit(n);
    co_return ec;
  }
}

enum class HeadResult { Ok, Closed, TimedOut, Failed };

// Feeds the buffered bytes to the parser. The parser takes the head only once it is whole, in one
// call: `folded` then tells whether it holds a continued line.
inline void put_head(boost::beast::http::request_parser<boost::beast::http::buffer_body>& parser,
                     boost::beast::flat_buffer& buffer, boost::system::error_code& ec,
                     bool& folded) {
  auto data = buffer.data();
  const size_t used = put_message_bytes(parser, data, ec);
  if (parser.is_header_done()) {
    folded = has_folded_line(std::string_view(static_cast<const char*>(data.data()), used));
  }
  buffer.consume(used);
}

// Reads until the parser has the whole head, as Beast's `async_read_header` does, but one read at
// a time with the task's cancellation checked between reads: Beast's composed read does not look
// at it, so a time-out that fires while one of its reads has just completed would be lost and the
// read would go on waiting.
template <class Stream>
boost::asio::awaitable<boost::system::error_code> read_head_steps(
    Stream& stream, boost::beast::flat_buffer& buffer,
    boost::beast::http::request_parser<boost::beast::http::buffer_body>& parser, bool& folded) {
  namespace asio = boost::asio;
  namespace bhttp = boost::beast::http;
  for (;;) {
    if (buffer.size() > 0) {
      boost::system::error_code ec;
      put_head(parser, buffer, ec, folded);
      if (parser.is_header_done()) co_return boost::system::error_code{};
      if (ec && ec != bhttp::error::need_more) co_return ec;
    }
    auto cancellation = co_await asio::this_coro::cancellation_state;
    if (cancellation.cancelled() != asio::cancellation_type::none) {
      co_return asio::error::operation_aborted;
    }
    if (buffer.size() >= buffer.max_size()) co_return bhttp::error::buffer_overflow;
    auto space = buffer.prepare(std::min<size_t>(kReadChunk, buffer.max_size() - buffer.size()));
    auto [ec, n] = co_await stream.async_read_some(space, asio::as_tuple(asio::use_awaitable));
    buffer.commit(n);
    if (ec == asio::error::eof) {
      if (!parser.got_some() && buffer.size() == 0) co_return bhttp::error::end_of_stream;
      parser.put_eof(ec);
      co_return ec ? ec : bhttp::error::partial_message;
    }
    if (ec) co_return ec;
  }
}

template <class Stream>
boost::asio::awaitable<std::pair<HeadResult, boost::system::error_code>> read_request_head(
    Stream& stream, boost::beast::flat_buffer& buffer,
    boost::beast::http::request_parser<boost::beast::http::buffer_body>& parser, bool& folded) {
  namespace asio = boost::asio;
  auto ec_wait = co_await wait_for_bytes(stream, buffer);
  if (ec_wait) co_return std::pair{HeadResult::Closed, ec_wait};
  auto ec = co_await read_head_steps(stream, buffer, parser, folded);
  if (ec == boost::beast::http::error::end_of_stream) co_return std::pair{HeadResult::Closed, ec};
  if (ec) co_return std::pair{HeadResult::Failed, ec};
  co_return std::pair{HeadResult::Ok, ec};
}

// Reads what has arrived at a stream that has been seen readable, without waiting for it again.
template <class Stream>
boost::asio::awaitable<boost::system::error_code> read_arrived(Stream& stream,
                                                               boost::beast::flat_buffer& buffer) {
  namespace asio = boost::asio;
  auto space = buffer.prepare(std::min<size_t>(kReadChunk, buffer.max_size() - buffer.size()));
  auto [ec, n] = co_await stream.async_read_some(space, asio::as_tuple(asio::use_awaitable));
  buffer.commit(n);
  co_return ec;
}

}  // namespace kestro::proxy::detail
