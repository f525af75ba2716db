#pragma once
// The head of an upstream proxy's reply to CONNECT: "HTTP/1.0" or "HTTP/1.1", a three-digit
// status, a reason, header lines, an empty line. Line ends are CRLF or a bare LF. Headers are
// checked for form and otherwise ignored; every byte after the head belongs to the tunnel.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

namespace kestro::controlplane {

// The longest reply head accepted.
inline constexpr size_t kMaxConnectReplyHead = 16384;

struct ConnectReplyIncomplete {};
struct ConnectReplyHead {
  uint16_t status;
  size_t head_length;  // bytes up to and including the empty line
};
struct ConnectReplyInvalid {
  std::string reason;
};
using ConnectReplyParse = std::variant<ConnectReplyIncomplete, ConnectReplyHead, ConnectReplyInvalid>;

ConnectReplyParse parse_connect_reply(std::string_view received);

// The standard reason phrase of an HTTP status code, "<unknown status code>" for others.
std::string_view status_reason(uint16_t status) noexcept;

}  // namespace kestro::controlplane
