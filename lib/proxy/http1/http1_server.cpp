#include "proxy/http1/http1_server.hpp"

#include "base/ascii.hpp"
#include "http/status.hpp"

#include <algorithm>
#include <array>
#include <iterator>

namespace kestro::proxy::detail {

// Out of line, in a file built without g++ 12's false maybe-uninitialized warning about Beast's
// optional (see CMakeLists.txt).
size_t body_frame_room(
    const boost::beast::http::request_parser<boost::beast::http::buffer_body>& parser,
    size_t buffered) {
  size_t read = kBodyReadChunk;
  const auto remaining = parser.content_length_remaining();
  if (remaining && *remaining < read) read = std::max<size_t>(*remaining, 1);
  return std::min(kBodyChunk, std::max(buffered, read));
}

namespace {

// The framing fields of a request, checked together once the head is read: a request whose body
// could be delimited in more than one way (two lengths, a length and a transfer coding, a coding
// list not ending in one "chunked") is refused, since any reading of it may differ from the
// reading of the next hop, and the bytes of its body would be taken as a request of their own.
class RequestFraming {
 public:
  void add(std::string_view name, std::string_view value) {
    if (ascii::iequals(name, "content-length")) {
      ++lengths_;
      length_digits_ = !value.empty() && std::all_of(value.begin(), value.end(),
                                                     [](char c) { return c >= '0' && c <= '9'; });
    } else if (ascii::iequals(name, "transfer-encoding")) {
      ++encodings_;
      // Each element of the list, without the empty ones a list may carry.
      while (!value.empty()) {
        const size_t comma = value.find(',');
        std::string_view coding = ascii::trim_ows(value.substr(0, comma));
        if (!coding.empty()) {
          ++codings_;
          last_chunked_ = ascii::iequals(coding, "chunked");
          if (last_chunked_) ++chunked_;
        }
        if (comma == std::string_view::npos) break;
        value.remove_prefix(comma + 1);
      }
    }
  }

  // The status to refuse the request with, or none.
  std::optional<uint16_t> refusal(unsigned version) const {
    if (lengths_ > 1 || (lengths_ == 1 && !length_digits_)) return 400;
    if (encodings_ == 0) return std::nullopt;
    // An HTTP/1.0 message cannot be chunked: its body would be read to the end of the connection.
    if (version < 11 || lengths_ > 0) return 400;
    if (!last_chunked_ || chunked_ != 1) return 400;
    // Chunked over another coding: framed soundly, but that coding is not one this proxy applies.
    if (codings_ > 1) return 501;
    return std::nullopt;
  }

 private:
  size_t lengths_ = 0;
  bool length_digits_ = false;
  size_t encodings_ = 0;
  size_t codings_ = 0;
  size_t chunked_ = 0;
  bool last_chunked_ = false;
};

}  // namespace

bool has_folded_line(std::string_view head) noexcept {
  for (size_t at = head.find('\n'); at != std::string_view::npos && at + 1 < head.size();
       at = head.find('\n', at + 1)) {
    if (head[at + 1] == ' ' || head[at + 1] == '\t') return true;
  }
  return false;
}

const std::string& http_date(SystemTime now) {
  static constexpr std::array<const char*, 7> kDays = {"Sun", "Mon", "Tue", "Wed",
                                                       "Thu", "Fri", "Sat"};
  static constexpr std::array<const char*, 12> kMonths = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                          "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  std::time_t t = std::chrono::system_clock::to_time_t(now);
  // Every response carries one: the text of the latest second is kept per thread.
  thread_local std::time_t cached_second = -1;
  thread_local std::string cached_text;
  if (t == cached_second) return cached_text;
  std::tm tm{};
  gmtime_r(&t, &tm);
  cached_text =
      fmt::format("{}, {:02} {} {} {:02}:{:02}:{:02} GMT", kDays[tm.tm_wday], tm.tm_mday,
                  kMonths[tm.tm_mon], tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec);
  cached_second = t;
  return cached_text;
}

bool status_has_no_body(uint16_t status) {
  return (status >= 100 && status < 200) || status == 204 || status == 304;
}

bool has_known_length(const http::Body& body) {
  if (body.in_memory() != nullptr) return true;
  const http::SizeHint hint = body.size_hint();
  return hint.upper && *hint.upper == hint.lower;
}

std::string serialize_response_head(http::ResponseHead& head, const http::Body& body,
                                    bool head_request, bool close, SystemTime now,
                                    ResponseFraming& framing, bool http10_client) {
  const uint16_t status = head.status;
  const bool no_body_status = status_has_no_body(status);
  framing.body_allowed = !no_body_status && !head_request;
  framing.chunked = false;
  // Framing, Date and Connection are added below.
  head.headers.reserve(head.headers.size() + 3);
  if (framing.body_allowed) {
    // The body decides the framing: whatever the head said before is replaced.
    head.headers.remove("content-length");
    head.headers.remove("transfer-encoding");
    const http::SizeHint hint = body.size_hint();
    if (const std::string* whole = body.in_memory()) {
      (void)head.headers.set("content-length", std::to_string(whole->size()));
    } else if (hint.upper && *hint.upper == hint.lower) {
      (void)head.headers.set("content-length", std::to_string(hint.lower));
    } else if (!http10_client) {
      framing.chunked = true;
      (void)head.headers.set("transfer-encoding", "chunked");
    }
    // An HTTP/1.0 client cannot read chunked framing: there the body ends with the connection,
    // which the caller closes.
  } else if (no_body_status && status != 304) {
    head.headers.remove("content-length");
    head.headers.remove("transfer-encoding");
  }
  if (!head.headers.contains("date")) (void)head.headers.set("date", http_date(now));
  if (close) (void)head.headers.set("connection", "close");

  std::string out;
  // Room for the body too where it is small and sized, since the writer sends it in the same
  // write as the head when it is at hand.
  size_t body_room = 0;
  if (framing.body_allowed) {
    const http::SizeHint hint = body.size_hint();
    if (const std::string* whole = body.in_memory()) {
      body_room = whole->size();
    } else if (hint.upper && *hint.upper == hint.lower && hint.lower <= kReadChunk) {
      body_room = hint.lower;
    }
  }
  out.reserve(128 + head.headers.size() * 32 + body_room);
  // Our own version, whatever the upstream spoke: the framing chosen above is HTTP/1.1's.
  out.append("HTTP/1.1 ");
  out.append(std::to_string(status));
  out.push_back(' ');
  out.append(http::known_reason_phrase(status));
  out.append("\r\n");
  for (const auto& e : head.headers.entries()) {
    out.append(e.name).append(": ").append(e.value).append("\r\n");
  }
  out.append("\r\n");
  return out;
}

namespace {
std::unexpected<Error> refuse(uint16_t status, std::string why) {
  return fail(HeadRefusal{status}, std::move(why));
}
}  // namespace

Result<http::RequestHead> convert_request_head(const BeastRequest& message,
                                               std::optional<ParsedHostText>* host) {
  http::RequestHead head;
  const unsigned version = message.version();
  if (version == 11) {
    head.version = http::Version::Http11;
  } else if (version == 10) {
    head.version = http::Version::Http10;
  } else {
    return refuse(505, "unsupported HTTP version");
  }
  head.method = std::string(message.method_string());
  auto target = std::string_view(message.target().data(), message.target().size());
  auto uri = http::RequestUri::parse(target);
  if (!uri) return refuse(400, "malformed request target");
  head.uri = std::move(*uri);
  head.headers.reserve(static_cast<size_t>(std::distance(message.begin(), message.end())));
  size_t hosts = 0;
  RequestFraming framing;
  for (const auto& field : message) {
    std::string_view name(field.name_string().data(), field.name_string().size());
    std::string_view value(field.value().data(), field.value().size());
    if (!head.headers.append(name, value)) return refuse(400, "malformed header field");
    framing.add(name, value);
    if (ascii::iequals(name, "host")) {
      // One Host, valid UTF-8, or the request is refused before any filter runs. A Host outside
      // the host rule goes on: it gets no directive, and the chain forwards it as it stands.
      if (++hosts > 1) return refuse(400, "more than one Host");
      if (!unicode::is_valid_utf8(value)) return refuse(400, "a Host that is not UTF-8");
    }
  }
  if (auto refused = framing.refusal(version)) return refuse(*refused, "the body's framing");
  if (hosts == 1 && head.uri.form() == http::UriForm::Absolute) {
    // The target of an absolute-form request names the host, whatever the Host header says: the
    // header is replaced by the target's host and port (never its user information).
    std::string_view target_host = head.uri.host_and_port();
    if (target_host.empty() || !head.headers.set("host", target_host)) {
      return refuse(400, "an absolute target without a host");
    }
  }
  if (host && hosts == 1) {
    std::string text(*head.headers.first("host"));
    auto parsed = parse_host_header(text);
    host->emplace(ParsedHostText{std::move(text), std::move(parsed)});
  }
  // Without a Host (HTTP/1.1 requires one) the chain answers (HostHeaderChecker), so that the
  // event is recorded.
  return head;
}

}  // namespace kestro::proxy::detail

namespace kestro::proxy {

namespace asio = boost::asio;
using asio::ip::tcp;

namespace {

class TunnelTakeover final : public ConnectionTakeover {
 public:
  TunnelTakeover(std::shared_ptr<TunnelHandling> tunnel, std::string leftover,
                 TunnelParameters parameters)
      : tunnel_(std::move(tunnel)),
        leftover_(std::move(leftover)),
        parameters_(std::move(parameters)) {}

  // The tunnel runs once; what it hands on (a decrypted tunnel's serving) takes over from it.
  asio::awaitable<ConnectionStep> run(tcp::socket& socket, ConnectionWake) override {
    std::unique_ptr<ConnectionTakeover> next =
        co_await tunnel_->run_tunnel(socket, std::move(leftover_), std::move(parameters_));
    co_return ConnectionStep{std::nullopt, std::move(next)};
  }

 private:
  std::shared_ptr<TunnelHandling> tunnel_;
  std::string leftover_;
  TunnelParameters parameters_;
};

// A plain connection of the listener's, counted as open until a CONNECT makes it a tunnel.
class PlainConnection final : public Http1Connection<tcp::socket> {
 public:
  PlainConnection(tcp::socket& socket, ConnectionState state, HttpHandler& handler,
                  std::shared_ptr<TunnelHandling> tunnel)
      : Http1Connection(socket, std::move(state), handler), tunnel_(std::move(tunnel)) {}
  bool counted_as_open() const noexcept override { return true; }

 protected:
  std::unique_ptr<ConnectionTakeover> upgrade(UpgradeHandoff handoff) override {
    return std::make_unique<TunnelTakeover>(tunnel_, std::move(handoff.leftover),
                                            std::move(handoff.parameters));
  }

 private:
  std::shared_ptr<TunnelHandling> tunnel_;
};

}  // namespace

// A connection's serving is the HTTP/1.1 loop above, run part by part by the listener: the
// handler's entry point is defined beside it.
asio::awaitable<std::unique_ptr<ConnectionTakeover>> HttpHandler::handle_connection(
    tcp::socket& socket, tcp::endpoint client_address, std::optional<TimestampedPid> process,
    uint16_t proxy_port, GracefulStop& stop) {
  ConnectionState state = new_connection_state(client_address, process, proxy_port);
  state.stop = &stop;
  // A response goes out in several writes (head, body; TLS records in a tunnel): without this
  // the later ones wait for the client's delayed acknowledgement of the first (about 40 ms).
  boost::system::error_code ignored;
  socket.set_option(tcp::no_delay(true), ignored);
  co_return std::make_unique<PlainConnection>(socket, std::move(state), *this, options_.tunnel);
}

}  // namespace kestro::proxy
