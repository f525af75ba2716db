// The request head from the parser's message: the version, the target, the fields, the framing
// checked whole, the Host.
#include <algorithm>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>

#include "base/ascii.hpp"
#include "base/unicode.hpp"
#include "proxy/http1/http1_server.hpp"

namespace kestro::proxy::detail {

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

uint16_t refusal_status(const Error& error) { return static_cast<uint16_t>(error.kind().code); }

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
