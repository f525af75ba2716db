#pragma once
// Serving HTTP/1.1 on one stream: the request loop raced against the inactivity watchdog.
//
// - Keep-alive; requests one at a time. The first request's head must arrive within 30 s of the
//   connection's start, each later head within 30 s of its first byte (an idle keep-alive
//   connection is the watchdog's business).
// - The read buffer grows on demand up to 417792 bytes; a longer head is answered 431, a
//   malformed one (a field name or value over 64 KiB included) 400, a version other than 1.0 or 1.1 with 505, a Host that is not UTF-8 or
//   breaks the host rule with 400 before anything else runs. Malformed includes every head whose
//   body could be delimited in more than one way: Content-Length with Transfer-Encoding, more
//   than one Content-Length (even of one value), a Transfer-Encoding that does not end in one
//   "chunked" or comes with HTTP/1.0, and a field continued on the next line; a transfer coding
//   under "chunked" is answered 501. Then the connection closes.
// - The request body streams to the chain, in frames of what the read buffer holds (not one per
//   chunk of the client's); "100 Continue" is written when it is first read. Each body read waits
//   at most as long as a head may take; a body that breaks its chunked framing is answered 400.
//   A body left unread is drained up to 1 MiB, else the connection closes.
// - Closing while the client may still be sending (a refused head, a body left unread), the
//   connection first shuts its sending side and drops what arrives, for a bounded time and
//   number of bytes, so that the answer is not lost to a reset.
// - The response's framing follows its body: a complete or exactly sized body gets
//   Content-Length, any other chunked transfer; never both. A Date header is added.
// - An accepted CONNECT ends the loop after its 200 has been written; the caller hands the
//   stream and the bytes already read to the tunnel.
// - The watchdog ends serving once no request started for the inactivity time-out; it waits
//   for the remaining time plus one second between checks, as a callback on the clocks (no
//   coroutine of its own). Until the first byte has arrived the connection holds a single
//   wait, under the earlier of the two limits.
// Every wait is on the handler's injectable clocks.

#include <algorithm>
#include <chrono>
#include <ctime>
#include <optional>
#include <stdexcept>
#include <string>
#include <tuple>
#include <type_traits>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <fmt/format.h>

#include "base/ascii.hpp"
#include "base/error.hpp"
#include "base/logging.hpp"
#include "base/timeout.hpp"
#include "base/unicode.hpp"
#include "proxy/exchange/host.hpp"
#include "proxy/http1/http_handler.hpp"
#include "proxy/exchange/recycled.hpp"

namespace kestro::proxy {

// The stream and the bytes already read past an accepted CONNECT's head.
struct UpgradeHandoff {
  std::string leftover;
  TunnelParameters parameters;
};

namespace detail {

inline constexpr log::Target kServeLog{"kestro_proxy::protocols::http"};
inline constexpr size_t kBodyChunk = 64 * 1024;
inline constexpr size_t kReadChunk = 16 * 1024;
// A body read asks for a whole frame: a stream that holds several records hands them out at once.
inline constexpr size_t kBodyReadChunk = kBodyChunk;
inline constexpr size_t kDrainLimit = 1024 * 1024;
// Each read of a request body waits as long as the head may take.
inline constexpr uint64_t kBodyReadTimeoutSecs = kHeaderReadTimeoutSecs;

// The text is kept per thread: it holds until the next call on the same thread.
const std::string& http_date(SystemTime now);
// The head of a response as written, with framing and Date; `chunked` tells how to write the
// body, `body_allowed` whether to write one at all.
struct ResponseFraming {
  bool body_allowed = true;
  bool chunked = false;
};
// 1xx, 204 and 304 responses carry no body.
bool status_has_no_body(uint16_t status);
// True when the body's length is known before it is sent (Content-Length framing).
bool has_known_length(const http::Body& body);
// `http10_client`: a body of unknown length is sent without framing and ends with the
// connection, so `close` must be set then.
std::string serialize_response_head(http::ResponseHead& head, const http::Body& body,
                                    bool head_request, bool close, SystemTime now,
                                    ResponseFraming& framing, bool http10_client = false);
// A request head refused before any filter sees it: the code is the status to answer with.
enum class HeadRefusal : uint16_t {};
constexpr std::string_view error_domain(HeadRefusal) { return "request_head"; }
inline uint16_t refusal_status(const Error& error) {
  return static_cast<uint16_t>(error.kind().code);
}

// A request head from the parsed message, or its refusal (among others, 400 for a body that could
// be delimited in more than one way); `host`, when given, receives the parse of the Host header
// checked here (none without one).
using BeastRequest = boost::beast::http::request<boost::beast::http::buffer_body>;
Result<http::RequestHead> convert_request_head(const BeastRequest& message,
                                               std::optional<ParsedHostText>* host = nullptr);

// The room of the next request-body frame: what the buffer holds, or what one read brings, no
// more than a body of known length still has to come.
size_t body_frame_room(
    const boost::beast::http::request_parser<boost::beast::http::buffer_body>& parser,
    size_t buffered);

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

template <class Stream>
boost::asio::awaitable<bool> write_all(Stream& stream, std::string_view bytes) {
  auto [ec, n] = co_await boost::asio::async_write(
      stream, boost::asio::buffer(bytes), boost::asio::as_tuple(boost::asio::use_awaitable));
  (void)n;
  co_return !ec;
}

// Writes the response; false when the connection failed. The head goes out in one write with
// the body's first piece when that piece is already at hand (a body read from an upstream whose
// answer came whole), so that a small response is one record and one send.
template <class Stream>
boost::asio::awaitable<bool> write_response(Stream& stream, http::Response& response,
                                            bool head_request, bool close, SystemTime now,
                                            bool http10_client = false) {
  ResponseFraming framing;
  std::string head = serialize_response_head(response.head, *response.body, head_request, close,
                                             now, framing, http10_client);
  const std::string* whole = response.body->in_memory();
  if (!framing.body_allowed || (whole != nullptr && !framing.chunked)) {
    if (framing.body_allowed) head.append(*whole);
    bool written = co_await write_all(stream, head);
    co_return written;
  }
  // `head` holds the head until it has been written.
  for (;;) {
    if (!head.empty() && !response.body->frame_ready()) {
      bool head_written = co_await write_all(stream, head);
      if (!head_written) co_return false;
      head.clear();
    }
    auto frame = co_await response.body->next_frame();
    if (!frame) {
      // The head still goes out first, as when the body is read after it.
      if (!head.empty()) co_await write_all(stream, head);
      kServeLog.warn("Reading the response body failed: {}", format_error_chain(frame.error()));
      co_return false;
    }
    if (auto* data = std::get_if<http::DataFrame>(&*frame)) {
      if (data->bytes.empty()) continue;
      std::string piece = std::move(head);
      head.clear();
      if (framing.chunked) {
        fmt::format_to(std::back_inserter(piece), "{:x}\r\n", data->bytes.size());
        piece.append(data->bytes);
        piece.append("\r\n");
      } else if (piece.empty()) {
        piece = std::move(data->bytes);
      } else {
        piece.append(data->bytes);
      }
      bool written = co_await write_all(stream, piece);
      if (!written) co_return false;
      continue;
    }
    if (!framing.chunked) {
      if (head.empty()) co_return true;
      bool written = co_await write_all(stream, head);
      co_return written;
    }
    std::string tail = std::move(head);
    tail.append("0\r\n");
    if (auto* trailers = std::get_if<http::TrailersFrame>(&*frame)) {
      for (const auto& e : trailers->trailers.entries()) {
        tail.append(e.name).append(": ").append(e.value).append("\r\n");
      }
    }
    tail.append("\r\n");
    bool written = co_await write_all(stream, tail);
    co_return written;
  }
}

// Waits for the first byte of the next request without consuming anything when it can.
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

// True when a line of the head starts with a space or tab: a field continued on the next line
// (obsolete line folding), which the parser joins silently.
bool has_folded_line(std::string_view head) noexcept;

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

// After an answer that closes the connection while the client may still be sending (a refused
// head, a body left unread): the sending side is shut and what arrives is read and dropped, for
// at most `kLingerBytes` and `kLingerTimeMillis`, or until the client closes its side. Closing at
// once with unread bytes would reset the connection, and the client could lose the answer.
inline constexpr size_t kLingerBytes = 1024 * 1024;
inline constexpr uint64_t kLingerTimeMillis = 2000;

template <class Stream>
boost::asio::awaitable<void> linger_before_close(Stream& stream, const Clocks& clocks) {
  namespace asio = boost::asio;
  // Only a stream that can shut its sending side alone (TCP): a TLS session ends with its own
  // closing exchange, which its owner runs.
  if constexpr (requires(boost::system::error_code & ec) {
                  stream.shutdown(asio::socket_base::shutdown_send, ec);
                }) {
    boost::system::error_code ignored;
    stream.shutdown(asio::socket_base::shutdown_send, ignored);
    if (ignored) co_return;
    auto drain = [&stream]() -> asio::awaitable<void> {
      std::string scratch(kReadChunk, '\0');
      size_t dropped = 0;
      while (dropped < kLingerBytes) {
        auto [ec, n] = co_await stream.async_read_some(asio::buffer(scratch),
                                                       asio::as_tuple(asio::use_awaitable));
        if (ec) co_return;
        dropped += n;
      }
    };
    co_await with_timeout(clocks, Duration::from_millis(kLingerTimeMillis), drain());
  }
}

// What one request leaves of the connection: whether it can carry another request, or the
// hand-off of an accepted CONNECT; `linger`: the connection is to close, the client may still
// be sending (`linger_before_close`).
struct RequestOutcome {
  bool reusable = false;
  std::optional<UpgradeHandoff> handoff;
  bool linger = false;
};

// The records of one request that its serving holds across waits: the parser, the request, its
// body's pump and the handler's answer. A fresh set per request (Beast's parser serves one
// message), in a block the thread reuses (recycled.hpp), so the serving frame stays small.
template <class Stream>
struct RequestRecords {
  boost::beast::http::request_parser<boost::beast::http::buffer_body> parser;
  bool folded = false;  // the head holds a continued line
  std::optional<ParsedHostText> host;
  http::Request request;
  std::optional<StreamBodyPump<Stream>> pump;
  std::optional<HandledRequest> handled;  // none until the handler answers (no body made twice)
};

// Takes the parsed head into `records.request`, with the body streaming from the connection when
// there is one; the status to refuse the request with otherwise.
template <class Stream>
std::optional<uint16_t> take_request_head(RequestRecords<Stream>& records, Stream& stream,
                                          boost::beast::flat_buffer& buffer, const Clocks& clocks) {
  if (records.folded) return 400;
  auto converted = convert_request_head(records.parser.get(), &records.host);
  if (!converted) return refusal_status(converted.error());
  auto& parser = records.parser;
  bool expect_continue = false;
  if (auto expect = converted->headers.first("expect")) {
    expect_continue = ascii::iequals(*expect, "100-continue");
  }
  records.pump.emplace(stream, buffer, parser, expect_continue && !parser.is_done(), clocks);
  records.request.head = std::move(*converted);
  if (!parser.is_done()) {
    http::SizeHint hint;
    if (auto length = parser.content_length()) hint = {*length, *length};
    records.request.body = std::make_unique<ConnectionBody>(*records.pump, hint);
  }
  return std::nullopt;
}

// Serves one request whose first byte has arrived: its head must be read within `head_limit`.
// The parser and the request live only while the request is served, so an idle connection holds
// none of them.
template <class Stream>
boost::asio::awaitable<RequestOutcome> serve_one_request(Stream& stream,
                                                         boost::beast::flat_buffer& buffer,
                                                         ConnectionState& state,
                                                         HttpHandler& handler,
                                                         Duration head_limit) {
  namespace asio = boost::asio;
  namespace bhttp = boost::beast::http;
  const Clocks& clocks = handler.clocks();
  Recycled<RequestRecords<Stream>> records = make_recycled<RequestRecords<Stream>>();
  auto& parser = records->parser;
  parser.header_limit(static_cast<std::uint32_t>(kMaxReadBuffer));
  parser.body_limit(boost::none);
  // A head already whole in the buffer needs no wait, and so no time-out.
  std::optional<std::pair<HeadResult, boost::system::error_code>> head;
  if (buffer.size() > 0) {
    boost::system::error_code ec;
    put_head(parser, buffer, ec, records->folded);
    if (parser.is_header_done()) {
      head.emplace(HeadResult::Ok, boost::system::error_code{});
    } else if (ec && ec != bhttp::error::need_more) {
      head.emplace(HeadResult::Failed, ec);
    }
  }
  if (!head) {
    head = co_await with_timeout(clocks, head_limit,
                                 read_request_head(stream, buffer, parser, records->folded));
  }
  if (!head) {
    kServeLog.warn("HTTP/1.1 serve connection failed: {}",
                   "timeout while reading the request head");
    co_return RequestOutcome{};
  }
  if (head->first == HeadResult::Closed) co_return RequestOutcome{};
  if (head->first == HeadResult::Failed) {
    auto ec = head->second;
    uint16_t status =
        ec == bhttp::error::header_limit || ec == bhttp::error::buffer_overflow ? 431 : 400;
    bool answered = false;
    if (ec != asio::error::eof && ec != asio::error::connection_reset &&
        ec != bhttp::error::partial_message) {
      http::Response refusal = status_response(status);
      answered = co_await write_response(stream, refusal, false, true, clocks.wall_now());
    }
    kServeLog.warn("HTTP/1.1 serve connection failed: {}", ec.message());
    co_return RequestOutcome{false, std::nullopt, answered};
  }

  // From its whole head to its answer, a graceful stop of the listener waits for the request.
  GracefulStop::Busy busy(state.stop);
  if (auto refused = take_request_head(*records, stream, buffer, clocks)) {
    http::Response refusal = status_response(*refused);
    bool answered = co_await write_response(stream, refusal, false, true, clocks.wall_now());
    kServeLog.warn("HTTP/1.1 serve connection failed: {}", "invalid request head");
    co_return RequestOutcome{false, std::nullopt, answered};
  }
  const bool head_request = records->request.head.method == "HEAD";
  const bool http10_client = records->request.head.version == http::Version::Http10;
  const bool keep_alive = parser.keep_alive();

  records->handled = co_await handler.handle_http_request(std::move(records->request), state,
                                                          std::move(records->host));
  HandledRequest& handled = *records->handled;
  auto& pump = *records->pump;
  // A body whose framing broke off midway is the client's fault, whatever the chain made of the
  // failed read (the upstream's answer never came).
  if (pump.failure() == BodyFailure::Malformed) {
    kServeLog.warn("HTTP/1.1 serve connection failed: {}", "malformed request body");
    handled.response = status_response(400);
    handled.upgrade.reset();
  }
  const bool upgrade = handled.upgrade.has_value() && handled.response.head.status == 200;

  // What is left of the request body decides whether the connection can carry another request.
  // A client still waiting for "100 Continue" has sent no body: asking for it now only to drop
  // it would be a waste, so the connection closes instead.
  bool reusable = keep_alive && !upgrade && !pump.failed() && !pump.continue_pending();
  if (!upgrade && !parser.is_done() && reusable) {
    size_t drained = 0;
    while (!parser.is_done() && drained <= kDrainLimit) {
      auto frame = co_await pump.next();
      if (!frame) break;
      auto* data = std::get_if<http::DataFrame>(&*frame);
      if (data == nullptr) break;
      drained += data->bytes.size();
    }
    reusable = parser.is_done() && !pump.failed();
  }
  // A body of unknown length to an HTTP/1.0 client ends with the connection.
  if (http10_client && !upgrade && !head_request &&
      !status_has_no_body(handled.response.head.status) &&
      !has_known_length(*handled.response.body)) {
    reusable = false;
  }
  // A stop asked for meanwhile: this answer is the connection's last.
  if (state.stop && state.stop->requested()) reusable = false;
  // The 200 of an accepted CONNECT has no body and no framing header.
  bool written = co_await write_response(stream, handled.response, head_request || upgrade,
                                         !reusable && !upgrade, clocks.wall_now(), http10_client);
  if (!written) co_return RequestOutcome{};
  if (upgrade) {
    auto bytes = buffer.data();
    std::string leftover(static_cast<const char*>(bytes.data()), bytes.size());
    co_return RequestOutcome{
        false, UpgradeHandoff{std::move(leftover), std::move(*handled.upgrade)}, false};
  }
  // Closing with the body unread, or after the client's own framing failed: it may still send.
  const bool linger = !reusable && (!parser.is_done() || pump.failed());
  co_return RequestOutcome{reusable, std::nullopt, linger};
}

// What a part of a connection's serving ended with: the hand-off of an accepted CONNECT, or
// `idle`, the connection waiting for its next request with nothing read (only when the serving
// was asked to return then); neither: the connection is over.
struct ServedPart {
  bool idle = false;
  std::optional<UpgradeHandoff> handoff;
};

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

// Serves requests from the first one on, whose first byte has arrived (`read_first`: the stream
// has been seen readable, and what came is read first); its head must be whole within
// `first_head_limit`. `return_idle`: once the connection waits for its next request with nothing
// read, the serving returns (`ServedPart::idle`) instead of waiting itself.
template <class Stream>
boost::asio::awaitable<ServedPart> serve_requests(Stream& stream, boost::beast::flat_buffer& buffer,
                                                  ConnectionState& state, HttpHandler& handler,
                                                  Duration first_head_limit, bool return_idle,
                                                  bool read_first) {
  if (read_first) {
    auto ec_read = co_await read_arrived(stream, buffer);
    if (ec_read) co_return ServedPart{};
  }
  Duration head_limit = first_head_limit;
  for (;;) {
    RequestOutcome outcome = co_await serve_one_request(stream, buffer, state, handler, head_limit);
    if (outcome.handoff) co_return ServedPart{false, std::move(outcome.handoff)};
    if (!outcome.reusable) {
      if (outcome.linger) co_await linger_before_close(stream, handler.clocks());
      co_return ServedPart{};
    }
    // A stop asked for while the answer went out ends the connection before it idles.
    if (state.stop && state.stop->requested()) co_return ServedPart{};
    // An idle connection keeps no read buffer: the next request's bytes are awaited without one
    // (`wait_for_bytes`, or the caller's wait).
    if (buffer.size() == 0) buffer.shrink_to_fit();
    head_limit = Duration::from_secs(kHeaderReadTimeoutSecs);
    if (return_idle && buffer.size() == 0) co_return ServedPart{true, std::nullopt};
    auto ec_wait = co_await wait_for_bytes(stream, buffer);
    if (ec_wait) co_return ServedPart{};
  }
}

// The inactivity watchdog, with no coroutine of its own: one callback wait on the handler's
// clocks at a time. Completes once no request has started for the inactivity time-out, checking
// again when each wait ends, or once cancelled through its handler's slot.
template <class Completion>
struct InactivityWatch {
  boost::asio::any_io_executor executor;
  const ConnectionState* state;
  const HttpHandler* handler;
  Completion completion;

  // Waits for the remaining time plus one second (at once when none remains).
  void arm() {
    const Clocks& clocks = handler->clocks();
    const auto limit = std::chrono::seconds(handler->inactivity_timeout_secs());
    const MonotonicTime now = clocks.monotonic_now();
    const auto elapsed = now - state->last_activity;
    const MonotonicTime deadline =
        elapsed >= limit
            ? now
            : add_clamped(now, Duration::from_chrono(limit - elapsed + std::chrono::seconds(1)));
    auto slot = boost::asio::get_associated_cancellation_slot(completion);
    const boost::asio::any_io_executor on = executor;
    clocks.wait_until(on, deadline, slot, [self = std::move(*this)](bool reached) mutable {
      if (reached && self.handler->clocks().monotonic_now() - self.state->last_activity <
                         std::chrono::seconds(self.handler->inactivity_timeout_secs())) {
        self.arm();
        return;
      }
      std::move(self.completion)();
    });
  }
};

template <class Token>
auto async_inactivity_watch(boost::asio::any_io_executor executor, const ConnectionState& state,
                            const HttpHandler& handler, Token&& token) {
  return boost::asio::async_initiate<Token, void()>(
      [](auto completion, boost::asio::any_io_executor executor, const ConnectionState* state,
         const HttpHandler* handler) {
        InactivityWatch<std::decay_t<decltype(completion)>>{std::move(executor), state, handler,
                                                            std::move(completion)}
            .arm();
      },
      token, std::move(executor), &state, &handler);
}

inline void log_inactivity(const HttpHandler& handler) {
  kServeLog.warn("Closing persistent HTTP/1.1 connection after inactivity of {} seconds.",
                 handler.inactivity_timeout_secs());
}

// The first byte is awaited alone, under the earlier of the head time-out and the watchdog's
// first check, so that a connection that has sent nothing yet holds a single wait.
struct FirstByteWait {
  bool head_first;  // the head time-out comes first
  std::chrono::seconds limit;
};
inline FirstByteWait first_byte_wait(const HttpHandler& handler) {
  const auto header_timeout = std::chrono::seconds(kHeaderReadTimeoutSecs);
  const auto watchdog_first =
      std::chrono::seconds(handler.inactivity_timeout_secs()) + std::chrono::seconds(1);
  const bool head_first = header_timeout <= watchdog_first;
  return {head_first, head_first ? header_timeout : watchdog_first};
}
inline void log_first_byte_timeout(const HttpHandler& handler, const FirstByteWait& wait) {
  if (wait.head_first) {
    kServeLog.warn("HTTP/1.1 serve connection failed: {}",
                   "timeout while reading the request head");
  } else {
    log_inactivity(handler);
  }
}

// The first head is due within the time-out of the connection's start, the wait for its first
// byte included: what is left of it `elapsed` after the start.
inline Duration first_head_limit(std::chrono::nanoseconds elapsed) {
  const auto header_timeout = std::chrono::seconds(kHeaderReadTimeoutSecs);
  return elapsed >= header_timeout ? Duration::from_secs(0)
                                   : Duration::from_chrono(header_timeout - elapsed);
}

// The request loop raced against the watchdog, once the first byte has come (a frame of its own,
// so that a connection still waiting for its first byte holds none of this). The arguments are
// `serve_requests`'.
template <class Stream>
boost::asio::awaitable<ServedPart> serve_with_watchdog(Stream& stream,
                                                       boost::beast::flat_buffer& buffer,
                                                       ConnectionState& state, HttpHandler& handler,
                                                       Duration first_head_limit, bool return_idle,
                                                       bool read_first) {
  namespace asio = boost::asio;
  auto ex = co_await asio::this_coro::executor;
  auto [order, serve_error, served] =
      co_await asio::experimental::make_parallel_group(
          asio::co_spawn(ex,
                         detail::serve_requests(stream, buffer, state, handler, first_head_limit,
                                                return_idle, read_first),
                         asio::deferred),
          detail::async_inactivity_watch(ex, state, handler, asio::deferred))
          .async_wait(asio::experimental::wait_for_one(), asio::deferred);
  if (order[0] == 1) {
    log_inactivity(handler);
    co_return ServedPart{};
  }
  if (serve_error) {
    try {
      std::rethrow_exception(serve_error);
    } catch (const std::exception& e) {
      detail::kServeLog.warn("HTTP/1.1 serve connection failed: {}", e.what());
    }
    co_return ServedPart{};
  }
  co_return std::move(served);
}

}  // namespace detail

// Serves the connection until the client closes it, serving fails, the watchdog ends it, or an
// accepted CONNECT hands it over (the result then says to whom).
template <class Stream>
boost::asio::awaitable<std::optional<UpgradeHandoff>> serve_http1_connection(Stream& stream,
                                                                             ConnectionState& state,
                                                                             HttpHandler& handler) {
  const Clocks& clocks = handler.clocks();
  const detail::FirstByteWait first = detail::first_byte_wait(handler);
  const MonotonicTime start = clocks.monotonic_now();
  boost::beast::flat_buffer buffer(kMaxReadBuffer);
  auto waited = co_await with_timeout(clocks, Duration::from_chrono(first.limit),
                                      detail::wait_for_bytes(stream, buffer));
  if (!waited) {
    detail::log_first_byte_timeout(handler, first);
    co_return std::nullopt;
  }
  if (*waited) co_return std::nullopt;
  const Duration head_limit = detail::first_head_limit(clocks.monotonic_now() - start);
  detail::ServedPart served = co_await detail::serve_with_watchdog(stream, buffer, state, handler,
                                                                   head_limit, false, false);
  co_return std::move(served.handoff);
}

// A connection served over `Stream` part by part, by the listener: each part serves
// requests until the connection waits idle for its next one, then the serving unwinds and the
// connection parks in this record (its state, the stream, an empty read buffer) until a byte
// arrives, the watchdog's deadline comes or a stop closes it. The rules are
// `serve_http1_connection`'s: the first head within 30 s of the start, the first byte awaited
// under the earlier of that and the watchdog's first check, the watchdog's inactivity limit on an
// idle keep-alive connection.
template <class Stream>
class Http1Connection : public ConnectionTakeover {
 public:
  // `stream` and `handler` outlive the record.
  Http1Connection(Stream& stream, ConnectionState state, HttpHandler& handler)
      : stream_(stream), state_(std::move(state)), handler_(handler) {}

  boost::asio::awaitable<ConnectionStep> run(boost::asio::ip::tcp::socket&,
                                             ConnectionWake wake) override {
    const Clocks& clocks = handler_.clocks();
    const MonotonicTime now = clocks.monotonic_now();
    switch (wake) {
      case ConnectionWake::Start:
        start_ = now;
        co_return park();
      case ConnectionWake::Deadline:
        if (!started_) {
          detail::log_first_byte_timeout(handler_, detail::first_byte_wait(handler_));
          break;
        }
        // The watchdog's rule: no request started for the inactivity time-out.
        if (now - state_.last_activity < inactivity_limit()) co_return park();
        detail::log_inactivity(handler_);
        break;
      case ConnectionWake::Closed:
        break;
      case ConnectionWake::Readable: {
        Duration head_limit = Duration::from_secs(kHeaderReadTimeoutSecs);
        if (!started_) {
          started_ = true;
          head_limit = detail::first_head_limit(now - start_);
        }
        detail::ServedPart part = co_await detail::serve_with_watchdog(
            stream_, buffer_, state_, handler_, head_limit, true, true);
        if (part.handoff) {
          auto next = upgrade(std::move(*part.handoff));
          if (next) co_return ConnectionStep{std::nullopt, std::move(next)};
        } else if (part.idle) {
          co_return park();
        }
        break;
      }
    }
    co_await finish();
    co_return ConnectionStep{};
  }

 protected:
  // Ends the stream once its serving is over, before the listener closes the socket (a TLS
  // session's close_notify).
  virtual boost::asio::awaitable<void> finish() { co_return; }
  // What takes over after an accepted CONNECT; none: the connection ends.
  virtual std::unique_ptr<ConnectionTakeover> upgrade(UpgradeHandoff) { return nullptr; }

 private:
  std::chrono::seconds inactivity_limit() const {
    return std::chrono::seconds(handler_.inactivity_timeout_secs());
  }

  // Parks the connection: until a byte comes, or the next deadline (the first head's, or the
  // watchdog's next check, one second past the inactivity limit as its own waits are).
  ConnectionStep park() {
    if constexpr (requires { stream_.release_idle_memory(); }) stream_.release_idle_memory();
    const Clocks& clocks = handler_.clocks();
    ConnectionParking parking;
    parking.clocks = &clocks;
    if (!started_) {
      // Before its first byte: the earlier of the head time-out and the watchdog's first check.
      parking.deadline =
          add_clamped(start_, Duration::from_chrono(detail::first_byte_wait(handler_).limit));
    } else {
      const MonotonicTime now = clocks.monotonic_now();
      const auto elapsed = now - state_.last_activity;
      parking.deadline = elapsed >= inactivity_limit()
                             ? now
                             : add_clamped(now, Duration::from_chrono(inactivity_limit() - elapsed +
                                                                      std::chrono::seconds(1)));
    }
    if constexpr (requires { stream_.has_buffered_input(); }) {
      parking.ready = stream_.has_buffered_input();
    }
    return ConnectionStep{parking, nullptr};
  }

  Stream& stream_;
  ConnectionState state_;
  HttpHandler& handler_;
  boost::beast::flat_buffer buffer_{kMaxReadBuffer};
  MonotonicTime start_{};
  bool started_ = false;  // the first byte has come
};

}  // namespace kestro::proxy
