#include "http/client_body.hpp"

#include <algorithm>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/http/read.hpp>

#include "base/timeout.hpp"

namespace kestro::http {

std::string url_for_errors(const url::Url& url) {
  std::string out = url.scheme() + "://" + url.host_text();
  if (url.port()) out += ":" + std::to_string(*url.port());
  out += url.path();
  return out;
}

namespace client_detail {

namespace asio = boost::asio;
namespace beast = boost::beast;

Error client_error(ClientError code, std::string what, const url::Url& url,
                   std::optional<std::string> reason) {
  std::string message = what + " (" + url_for_errors(url) + ")";
  if (!reason) return Error(code, std::move(message));
  return Error(code, std::move(message), std::make_shared<const Error>(std::move(*reason)));
}

namespace {

// The most one body read asks for.
constexpr size_t kBodyChunk = 64 * 1024;

// The response body: data read from the connection in chunks, within the request's deadline
// and byte limit. At its end a kept-alive connection goes back to the pool.
// How much one body read asks for: what remains of a declared length, at most one chunk. Kept out
// of the coroutine; g++ 12 warns falsely about Beast's optional under the sanitizers.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
[[gnu::noinline]] size_t body_read_size(const ResponseParser& parser) {
  const auto remaining = parser.content_length_remaining();
  if (remaining && *remaining > 0 && *remaining < kBodyChunk)
    return static_cast<size_t>(*remaining);
  return kBodyChunk;
}
// True when the connection's buffer already holds all that the next body read asks for, so the
// read needs no input and no time-out.
[[gnu::noinline]] bool next_read_buffered(const ResponseParser& parser, size_t buffered) {
  if (parser.is_done()) return true;
  const auto remaining = parser.content_length_remaining();
  return remaining && *remaining > 0 && buffered >= std::min<uint64_t>(*remaining, kBodyChunk);
}
// True while the body has a declared length (not chunked, not until close) and some of it is
// still to come.
[[gnu::noinline]] bool sized_body_remains(const ResponseParser& parser) {
  const auto remaining = parser.content_length_remaining();
  return remaining && *remaining > 0;
}
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif

class ConnectionBody final : public Body {
 public:
  ConnectionBody(std::shared_ptr<ConnectionPool> pool, const ClientSettings& settings,
                 ConnectionPtr conn, std::unique_ptr<ResponseParser> parser,
                 std::optional<MonotonicTime> deadline, std::optional<uint64_t> limit, url::Url url,
                 bool keep_alive)
      : pool_(std::move(pool)),
        clocks_(settings.clocks),
        io_timeout_(settings.io_timeout),
        conn_(std::move(conn)),
        parser_(std::move(parser)),
        deadline_(deadline),
        limit_(limit),
        url_(std::move(url)),
        keep_alive_(keep_alive) {}

  ~ConnectionBody() override {
    if (conn_) conn_->close();
  }

  asio::awaitable<Result<BodyFrame>> next_frame() override {
    for (;;) {
      if (!conn_) co_return BodyFrame(std::in_place_type<EndOfStream>);
      if (parser_->is_done()) {
        finish();
        co_return BodyFrame(std::in_place_type<EndOfStream>);
      }
      if (limit_) {
        auto declared = parser_->content_length();
        if (declared && *declared > *limit_) co_return over_limit();
      }
      std::string chunk(body_read_size(*parser_), '\0');
      parser_->body_data = chunk.data();
      parser_->body_size = chunk.size();
      boost::system::error_code ec;
      const auto& io_timeout = io_timeout_;
      if (deadline_ && clocks_->monotonic_now() >= *deadline_) {
        co_return timed_out();
      }
      if (next_read_buffered(*parser_, conn_->buffer.size()) && parse_buffered(ec)) {
        // Taken from what the head's read brought along: nothing to wait for.
      } else if (deadline_ || io_timeout) {
        auto now = clocks_->monotonic_now();
        Duration left = deadline_ ? Duration::from_chrono(*deadline_ - now) : *io_timeout;
        if (io_timeout && *io_timeout < left) left = *io_timeout;
        auto read = co_await with_timeout(*clocks_, left, read_some());
        if (!read) co_return timed_out();
        ec = *read;
      } else {
        ec = co_await read_some();
      }
      if (ec == beast::http::error::need_buffer) ec = {};
      size_t got = chunk.size() - parser_->body_size;
      parser_->body_data = nullptr;
      if (ec) {
        conn_->close();
        conn_.reset();
        co_return std::unexpected(client_error(
            ClientError::Protocol, "error reading the response body", url_, ec.message()));
      }
      received_ += got;
      if (limit_ && received_ > *limit_) co_return over_limit();
      if (got > 0) {
        chunk.resize(got);
        co_return BodyFrame(std::in_place_type<DataFrame>, DataFrame{std::move(chunk)});
      }
    }
  }

  bool is_end_stream() const override { return !conn_ || parser_->is_done(); }
  bool frame_ready() const override {
    return !conn_ || next_read_buffered(*parser_, conn_->buffer.size());
  }

  SizeHint size_hint() const override {
    auto declared = parser_->content_length();
    if (declared)
      return {*declared - std::min(*declared, received_),
              *declared - std::min(*declared, received_)};
    return {};
  }

  // Called once the parser has completed the message. The socket's executor is the one of the
  // request that opened the connection, on the same io_context as this one.
  void finish() {
    if (!conn_) return;
    if (keep_alive_ && parser_->keep_alive()) {
      asio::any_io_executor ex = conn_->socket().get_executor();
      pool_->give_back(std::move(conn_), ex);
    } else {
      conn_->close();
      conn_.reset();
    }
  }

 private:
  asio::awaitable<boost::system::error_code> read_some() {
    Connection& c = *conn_;
    if (sized_body_remains(*parser_)) co_return co_await read_sized();
    // Each read of the stream asks for the room the buffer has beyond what it holds, and a head's
    // read leaves it with a few hundred bytes: a big body would then come in that many bytes a
    // read, dozens of reads (and handlers) for every TLS record. The body's reads ask for what
    // the next frame takes (at most a chunk).
    const size_t wanted = body_read_size(*parser_);
    if (c.buffer.capacity() < wanted) c.buffer.reserve(wanted);
    auto [ec, n] = co_await with_stream(c, [&](auto& stream) {
      return beast::http::async_read(stream, c.buffer, *parser_,
                                     asio::as_tuple(asio::use_awaitable));
    });
    (void)n;
    co_return ec;
  }

  // A body of declared length, read into the frame (`body_data`, `body_size`) until it is full
  // or the body complete, as Beast's read into the frame does, but straight from the stream: the
  // bytes are decrypted into the frame alone, not into the connection's buffer and copied from
  // there. The parser stays the one account of the message: each read's bytes are put to it where
  // they lie, and it counts them (what remains, the completion, keep-alive for the pool) without
  // copying. A read never asks for more than the frame's room, which is at most what remains of
  // the body, so it takes nothing of what follows the body. Bytes the connection's buffer holds
  // already go first, copied by the parser.
  asio::awaitable<boost::system::error_code> read_sized() {
    Connection& c = *conn_;
    boost::system::error_code ec;
    while (!parser_->is_done() && parser_->body_size > 0) {
      if (c.buffer.size() > 0) {
        c.buffer.consume(parser_->put(c.buffer.data(), ec));
        if (ec) co_return ec;
        continue;
      }
      char* at = parser_->body_data;
      auto [read_error, n] = co_await with_stream(c, [&](auto& stream) {
        return stream.async_read_some(asio::buffer(at, parser_->body_size),
                                      asio::as_tuple(asio::use_awaitable));
      });
      if (read_error == asio::error::eof || (!read_error && n == 0)) {
        // The end of the stream before the declared length: Beast's partial message, as its
        // read gives.
        parser_->put_eof(ec);
        if (!ec) ec = beast::http::error::partial_message;
        co_return ec;
      }
      if (read_error) co_return read_error;
      parser_->put(asio::const_buffer(at, n), ec);
      if (ec) co_return ec;
    }
    co_return ec;
  }

  // Feeds the parser from the connection's buffer alone; false when that made no progress.
  bool parse_buffered(boost::system::error_code& ec) {
    beast::flat_buffer& buffer = conn_->buffer;
    bool progress = false;
    while (!parser_->is_done() && buffer.size() > 0) {
      size_t used = parser_->put(buffer.data(), ec);
      buffer.consume(used);
      if (used > 0) progress = true;
      if (used == 0 || ec) break;
    }
    return progress || (ec && ec != beast::http::error::need_buffer);
  }

  Result<BodyFrame> over_limit() {
    conn_->close();
    conn_.reset();
    return std::unexpected(
        client_error(ClientError::BodyLimit,
                     "response body larger than " + std::to_string(*limit_) + " bytes", url_));
  }

  Result<BodyFrame> timed_out() {
    conn_->close();
    conn_.reset();
    return std::unexpected(client_error(ClientError::Timeout, "request timed out", url_));
  }

  std::shared_ptr<ConnectionPool> pool_;
  std::shared_ptr<const Clocks> clocks_;
  std::optional<Duration> io_timeout_;
  ConnectionPtr conn_;
  std::unique_ptr<ResponseParser> parser_;
  std::optional<MonotonicTime> deadline_;
  std::optional<uint64_t> limit_;
  url::Url url_;
  bool keep_alive_;
  uint64_t received_ = 0;
};

}  // namespace

BodyPtr connection_body(std::shared_ptr<ConnectionPool> pool, const ClientSettings& settings,
                        ConnectionPtr conn, std::unique_ptr<ResponseParser> parser,
                        std::optional<MonotonicTime> deadline, std::optional<uint64_t> limit,
                        url::Url url) {
  return std::make_unique<ConnectionBody>(std::move(pool), settings, std::move(conn),
                                          std::move(parser), deadline, limit, std::move(url), true);
}

}  // namespace client_detail
}  // namespace kestro::http
