#pragma once
// The host rule of the proxy: parsing a Host header (or a CONNECT target) into host and port,
// the host-name check, and the masking of sensitive header values in event header lists.

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.hpp"

namespace kestro::proxy {

struct ParsedHost {
  std::string host;
  std::optional<uint16_t> port;
  friend bool operator==(const ParsedHost&, const ParsedHost&) = default;
};

// A port of 1 to 5 decimal digits, at most 65535 (no sign).
std::optional<uint16_t> parse_port_digits(std::string_view text) noexcept;

// 1 to 253 bytes of ASCII letters, digits, '-' and '.', in '.'-separated labels of 1 to 63
// bytes that neither begin nor end with '-'.
bool is_valid_host_name(std::string_view host) noexcept;

// "1.2.3.4:80" and "[::1]:80" give the address (IPv6 without brackets) and the port; a bare IP
// address gives no port; otherwise the text before the first ':' must be a valid host name
// ("Invalid hostname: {}"), at most one ':' may follow it ("Invalid host: {}"), and a port that
// does not read as a 16-bit number (an optional '+' allowed) is simply absent.
Result<ParsedHost> parse_host_header(std::string_view value);

// The host and port of a Host value or authority that `parse_host_header` refuses, taken as the
// text says without judging the host name: a bracketed IPv6 address and its port ("[::1]", the
// address without brackets), or the
// text before a single ':' and the port after it (absent when it is no 16-bit number), or the
// whole text as the host. Two or more ':' outside brackets give none.
std::optional<ParsedHost> split_host_and_port(std::string_view value);

// A name the host rule refuses but name services still answer for, so that requests to it are
// forwarded: 1 to 254 bytes of ASCII letters, digits, '-', '_' and '.' (an underscore in a
// label, a trailing dot).
bool is_forwardable_host_name(std::string_view host) noexcept;

// True when `host` (a host name, an IP address, or an IPv6 literal in brackets) and `other` name
// the same host: names compare without regard to ASCII case, addresses by their value.
bool same_host(std::string_view host, std::string_view other);

// One header of an access event's header list: a name and a value, in the order received.
using HeaderPair = std::pair<std::string, std::string>;
using HeaderList = std::vector<HeaderPair>;

inline constexpr std::string_view kRedacted = "***REDACTED***";
inline constexpr std::array<std::string_view, 5> kSensitiveRequestHeaders = {
    "authorization", "cookie", "x-amz-security-token", "x-vault-token", "proxy-authorization"};
inline constexpr std::array<std::string_view, 1> kSensitiveResponseHeaders = {"set-cookie"};

// Replaces the value of every entry whose lower-cased name is one of `names` by the mask.
void redact_headers(HeaderList& entries, std::span<const std::string_view> names);
void redact_request_headers(HeaderList& entries);
void redact_response_headers(HeaderList& entries);

}  // namespace kestro::proxy
