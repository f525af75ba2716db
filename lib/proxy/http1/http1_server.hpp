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
//
// Declarations only. The serving is written once for any stream, in the implementation headers
// (http1_server_impl.hpp includes them all), and built for the streams it serves: the listener's
// TCP socket (tcp_serving.cpp) and a decrypted tunnel's TLS session (tls_serving.cpp). A program
// that serves a stream of its own (an in-memory one in a test) instantiates the serving for it in
// one of its files, with http1_server_impl.hpp.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/system/error_code.hpp>

#include "base/clock.hpp"
#include "base/error.hpp"
#include "base/logging.hpp"
#include "proxy/exchange/host.hpp"
#include "proxy/http1/connection_takeover.hpp"
#include "proxy/http1/http_handler.hpp"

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
uint16_t refusal_status(const Error& error);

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

// True when a line of the head starts with a space or tab: a field continued on the next line
// (obsolete line folding), which the parser joins silently.
bool has_folded_line(std::string_view head) noexcept;

// Waits for the first byte of the next request without consuming anything when it can.
template <class Stream>
boost::asio::awaitable<boost::system::error_code> wait_for_bytes(Stream& stream,
                                                                 boost::beast::flat_buffer& buffer);

// After an answer that closes the connection while the client may still be sending (a refused
// head, a body left unread): the sending side is shut and what arrives is read and dropped, for
// at most `kLingerBytes` and `kLingerTimeMillis`, or until the client closes its side. Closing at
// once with unread bytes would reset the connection, and the client could lose the answer.
inline constexpr size_t kLingerBytes = 1024 * 1024;
inline constexpr uint64_t kLingerTimeMillis = 2000;

void log_inactivity(const HttpHandler& handler);

// The first byte is awaited alone, under the earlier of the head time-out and the watchdog's
// first check, so that a connection that has sent nothing yet holds a single wait.
struct FirstByteWait {
  bool head_first;  // the head time-out comes first
  std::chrono::seconds limit;
};
FirstByteWait first_byte_wait(const HttpHandler& handler);
void log_first_byte_timeout(const HttpHandler& handler, const FirstByteWait& wait);

// The first head is due within the time-out of the connection's start, the wait for its first
// byte included: what is left of it `elapsed` after the start.
Duration first_head_limit(std::chrono::nanoseconds elapsed);

}  // namespace detail

// Serves the connection until the client closes it, serving fails, the watchdog ends it, or an
// accepted CONNECT hands it over (the result then says to whom).
template <class Stream>
boost::asio::awaitable<std::optional<UpgradeHandoff>> serve_http1_connection(Stream& stream,
                                                                             ConnectionState& state,
                                                                             HttpHandler& handler);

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
  Http1Connection(Stream& stream, ConnectionState state, HttpHandler& handler);

  boost::asio::awaitable<ConnectionStep> run(boost::asio::ip::tcp::socket&,
                                             ConnectionWake wake) override;

 protected:
  // Ends the stream once its serving is over, before the listener closes the socket (a TLS
  // session's close_notify).
  virtual boost::asio::awaitable<void> finish();
  // What takes over after an accepted CONNECT; none: the connection ends.
  virtual std::unique_ptr<ConnectionTakeover> upgrade(UpgradeHandoff);

 private:
  std::chrono::seconds inactivity_limit() const;

  // Parks the connection: until a byte comes, or the next deadline (the first head's, or the
  // watchdog's next check, one second past the inactivity limit as its own waits are).
  ConnectionStep park();

  Stream& stream_;
  ConnectionState state_;
  HttpHandler& handler_;
  boost::beast::flat_buffer buffer_{kMaxReadBuffer};
  MonotonicTime start_{};
  bool started_ = false;  // the first byte has come
};

}  // namespace kestro::proxy
