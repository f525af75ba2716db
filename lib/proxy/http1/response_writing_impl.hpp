#pragma once
// Writing a response to the stream: the head with its framing, the body as its frames come.
// Template definitions of http1_server.hpp's serving (http1_server_impl.hpp includes them all).

#include <iterator>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <fmt/format.h>

#include "proxy/http1/http1_server.hpp"

namespace kestro::proxy::detail {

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

}  // namespace kestro::proxy::detail
