#pragma once
// Serving the requests of a connection one at a time: one request from its head to its answer,
// what is left of its body, the linger before a close, and the loop from request to request.
// Template definitions of http1_server.hpp's serving (http1_server_impl.hpp includes them all).

#include <algorithm>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/socket_base.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/http/error.hpp>

#include "base/ascii.hpp"
#include "base/timeout.hpp"
#include "proxy/exchange/recycled.hpp"
#include "proxy/http1/body_pump_impl.hpp"
#include "proxy/http1/http1_server.hpp"
#include "proxy/http1/request_reading_impl.hpp"
#include "proxy/http1/response_writing_impl.hpp"

namespace kestro::proxy::detail {

// The linger's rules are told beside its limits (http1_server.hpp).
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

}  // namespace kestro::proxy::detail
