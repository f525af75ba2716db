#pragma once
// The request body read from the stream while the chain streams it: frames of what the read
// buffer holds, "100 Continue" on the first read, a time-out on each read.
// Template definitions of http1_server.hpp's serving (http1_server_impl.hpp includes them all).

#include <algorithm>
#include <string>
#include <string_view>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/http/error.hpp>
#include <fmt/format.h>

#include "base/timeout.hpp"
#include "proxy/http1/http1_server.hpp"
#include "proxy/http1/request_reading_impl.hpp"

namespace kestro::proxy::detail {

// Reads the body of the current request from the connection.
class BodyPump {
 public:
  virtual ~BodyPump() = default;
  virtual boost::asio::awaitable<Result<http::BodyFrame>> next() = 0;
};

class ConnectionBody final : public http::Body {
 public:
  ConnectionBody(BodyPump& pump, http::SizeHint hint) : pump_(pump), hint_(hint) {}
  boost::asio::awaitable<Result<http::BodyFrame>> next_frame() override { return pump_.next(); }
  http::SizeHint size_hint() const override { return hint_; }

 private:
  BodyPump& pump_;
  http::SizeHint hint_;
};

// How a request body stopped being readable.
enum class BodyFailure { None, Malformed, TimedOut, Closed };

template <class Stream>
class StreamBodyPump final : public BodyPump {
 public:
  StreamBodyPump(Stream& stream, boost::beast::flat_buffer& buffer,
                 boost::beast::http::request_parser<boost::beast::http::buffer_body>& parser,
                 bool expect_continue, const Clocks& clocks)
      : stream_(stream),
        buffer_(buffer),
        parser_(parser),
        clocks_(clocks),
        expect_continue_(expect_continue) {}

  // After a failed read the parser is spent: the connection cannot carry another request.
  bool failed() const { return failure_ != BodyFailure::None; }
  BodyFailure failure() const { return failure_; }
  // The client still waits for "100 Continue" before it sends the body.
  bool continue_pending() const { return expect_continue_; }

  // The next piece of the body: what the buffer holds is parsed into one frame (up to
  // `kBodyChunk` bytes) before the connection is read again, so that a body sent in many small
  // chunks goes on in few large frames. Each read waits at most `kBodyReadTimeoutSecs`.
  boost::asio::awaitable<Result<http::BodyFrame>> next() override {
    namespace asio = boost::asio;
    namespace bhttp = boost::beast::http;
    if (failed()) co_return fail("the request body is no longer readable");
    if (expect_continue_) {
      expect_continue_ = false;
      static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
      auto [ec, n] = co_await asio::async_write(stream_, asio::buffer(kContinue),
                                                asio::as_tuple(asio::use_awaitable));
      (void)n;
      if (ec) co_return fail_with(BodyFailure::Closed, ec.message());
    }
    if (parser_.is_done()) {
      co_return Result<http::BodyFrame>(std::in_place, std::in_place_type<http::EndOfStream>);
    }
    const size_t room = body_frame_room(parser_, buffer_.size());
    std::string chunk(room, '\0');
    auto& body = parser_.get().body();
    body.data = chunk.data();
    body.size = chunk.size();
    for (;;) {
      // Parse what is buffered, one element (a chunk's size line, a piece of its data) at a time.
      while (buffer_.size() > 0 && !parser_.is_done() && body.size > 0) {
        boost::system::error_code ec;
        const size_t used = put_message_bytes(parser_, buffer_.data(), ec);
        buffer_.consume(used);
        if (ec == bhttp::error::need_more || ec == bhttp::error::need_buffer) break;
        if (ec) co_return fail_with(BodyFailure::Malformed, ec.message());
        if (used == 0) break;
      }
      const size_t filled = room - body.size;
      body.data = nullptr;
      body.size = 0;
      if (filled > 0) {
        chunk.resize(filled);
        co_return Result<http::BodyFrame>(std::in_place, std::in_place_type<http::DataFrame>,
                                          std::move(chunk));
      }
      if (parser_.is_done()) {
        co_return Result<http::BodyFrame>(std::in_place, std::in_place_type<http::EndOfStream>);
      }
      // Nothing parsed: the rest of an element is still to come.
      if (buffer_.size() >= buffer_.max_size()) {
        co_return fail_with(BodyFailure::Malformed, "a chunk line longer than the read buffer");
      }
      auto space =
          buffer_.prepare(std::min<size_t>(kBodyReadChunk, buffer_.max_size() - buffer_.size()));
      auto read = co_await with_timeout(
          clocks_, Duration::from_secs(kBodyReadTimeoutSecs),
          stream_.async_read_some(space, asio::as_tuple(asio::use_awaitable)));
      if (!read)
        co_return fail_with(BodyFailure::TimedOut, "timeout while reading the request body");
      auto [ec, n] = *read;
      buffer_.commit(n);
      if (ec == asio::error::eof) {
        co_return fail_with(BodyFailure::Closed,
                            "the connection closed before the end of the body");
      }
      if (ec) co_return fail_with(BodyFailure::Closed, ec.message());
      body.data = chunk.data();
      body.size = chunk.size();
    }
  }

 private:
  std::unexpected<Error> fail_with(BodyFailure failure, std::string_view why) {
    failure_ = failure;
    return fail(fmt::format("reading the request body failed: {}", why));
  }

  Stream& stream_;
  boost::beast::flat_buffer& buffer_;
  boost::beast::http::request_parser<boost::beast::http::buffer_body>& parser_;
  const Clocks& clocks_;
  bool expect_continue_;
  BodyFailure failure_ = BodyFailure::None;
};

}  // namespace kestro::proxy::detail
