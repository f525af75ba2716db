#include "controlplane/connect_reply.hpp"

#include <algorithm>

namespace kestro::controlplane {
namespace {

bool is_token_char(unsigned char c) {
  if (c >= '0' && c <= '9') return true;
  if ((c | 0x20) >= 'a' && (c | 0x20) <= 'z') return true;
  switch (c) {
    case '!': case '#': case '$': case '%': case '&': case '\'': case '*': case '+': case '-':
    case '.': case '^': case '_': case '`': case '|': case '~':
      return true;
    default:
      return false;
  }
}

// The line starting at `pos` without its line end, and where the next line starts; npos when
// the line is not complete yet.
std::string_view next_line(std::string_view text, size_t& pos) {
  size_t lf = text.find('\n', pos);
  if (lf == std::string_view::npos) {
    pos = std::string_view::npos;
    return {};
  }
  size_t end = lf > pos && text[lf - 1] == '\r' ? lf - 1 : lf;
  std::string_view line = text.substr(pos, end - pos);
  pos = lf + 1;
  return line;
}

}  // namespace

ConnectReplyParse parse_connect_reply(std::string_view received) {
  auto limited = received.substr(0, kMaxConnectReplyHead);
  size_t pos = 0;
  std::string_view status_line = next_line(limited, pos);
  if (pos == std::string_view::npos) {
    if (received.size() >= kMaxConnectReplyHead) return ConnectReplyInvalid{"message head is too large"};
    // A prefix that can no longer become a status line fails early.
    constexpr std::string_view kVersion = "HTTP/1.";
    size_t n = std::min(limited.size(), kVersion.size());
    if (limited.substr(0, n) != kVersion.substr(0, n)) return ConnectReplyInvalid{"invalid HTTP version"};
    return ConnectReplyIncomplete{};
  }
  if (status_line.size() < 12 || status_line.substr(0, 7) != "HTTP/1." ||
      (status_line[7] != '0' && status_line[7] != '1')) {
    return ConnectReplyInvalid{"invalid HTTP version"};
  }
  if (status_line[8] != ' ') return ConnectReplyInvalid{"invalid HTTP status line"};
  uint16_t status = 0;
  for (size_t i = 9; i < 12; ++i) {
    char c = status_line[i];
    if (c < '0' || c > '9') return ConnectReplyInvalid{"invalid HTTP status code"};
    status = static_cast<uint16_t>(status * 10 + (c - '0'));
  }
  if (status < 100) return ConnectReplyInvalid{"invalid HTTP status code"};
  if (status_line.size() > 12 && status_line[12] != ' ') {
    return ConnectReplyInvalid{"invalid HTTP status line"};
  }
  for (unsigned char c : status_line.substr(12)) {
    if (c < 0x20 && c != '\t') return ConnectReplyInvalid{"invalid HTTP status line"};
    if (c == 0x7F) return ConnectReplyInvalid{"invalid HTTP status line"};
  }
  for (;;) {
    std::string_view line = next_line(limited, pos);
    if (pos == std::string_view::npos) {
      if (received.size() >= kMaxConnectReplyHead) return ConnectReplyInvalid{"message head is too large"};
      return ConnectReplyIncomplete{};
    }
    if (line.empty()) return ConnectReplyHead{status, pos};
    size_t colon = line.find(':');
    if (colon == 0 || colon == std::string_view::npos) return ConnectReplyInvalid{"invalid HTTP header"};
    for (unsigned char c : line.substr(0, colon)) {
      if (!is_token_char(c)) return ConnectReplyInvalid{"invalid HTTP header name"};
    }
    for (unsigned char c : line.substr(colon + 1)) {
      if ((c < 0x20 && c != '\t') || c == 0x7F) return ConnectReplyInvalid{"invalid HTTP header value"};
    }
  }
}

std::string_view status_reason(uint16_t status) noexcept {
  switch (status) {
    case 100: return "Continue";
    case 101: return "Switching Protocols";
    case 102: return "Processing";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 203: return "Non Authoritative Information";
    case 204: return "No Content";
    case 205: return "Reset Content";
    case 206: return "Partial Content";
    case 207: return "Multi-Status";
    case 208: return "Already Reported";
    case 226: return "IM Used";
    case 300: return "Multiple Choices";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 305: return "Use Proxy";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 402: return "Payment Required";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 406: return "Not Acceptable";
    case 407: return "Proxy Authentication Required";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 411: return "Length Required";
    case 412: return "Precondition Failed";
    case 413: return "Payload Too Large";
    case 414: return "URI Too Long";
    case 415: return "Unsupported Media Type";
    case 416: return "Range Not Satisfiable";
    case 417: return "Expectation Failed";
    case 418: return "I'm a teapot";
    case 421: return "Misdirected Request";
    case 422: return "Unprocessable Entity";
    case 423: return "Locked";
    case 424: return "Failed Dependency";
    case 426: return "Upgrade Required";
    case 428: return "Precondition Required";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 451: return "Unavailable For Legal Reasons";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    case 505: return "HTTP Version Not Supported";
    case 506: return "Variant Also Negotiates";
    case 507: return "Insufficient Storage";
    case 508: return "Loop Detected";
    case 510: return "Not Extended";
    case 511: return "Network Authentication Required";
    default: return "<unknown status code>";
  }
}

}  // namespace kestro::controlplane
