#include "proxy/exchange/host.hpp"

#include <arpa/inet.h>

#include <algorithm>
#include <charconv>

#include <fmt/format.h>

#include "base/ascii.hpp"
#include "proxy/exchange/error.hpp"

namespace kestro::proxy {

namespace {

bool is_host_char(unsigned char c) noexcept {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '.';
}

// The standard text of an IPv4 ("1.2.3.4") or IPv6 (RFC 5952, no brackets) address.
std::optional<std::string> ip_text(std::string_view text) {
  if (text.empty() || text.size() > 45) return std::nullopt;
  // inet_pton reads up to the first NUL: "1.2.3.4\0junk" must not pass as an address, so only
  // the characters of address texts are let through to it.
  for (char c : text) {
    if (ascii::hex_value(c) < 0 && c != '.' && c != ':') return std::nullopt;
  }
  char buf[64];
  text.copy(buf, text.size());
  buf[text.size()] = '\0';
  unsigned char addr[16];
  char out[INET6_ADDRSTRLEN];
  if (inet_pton(AF_INET, buf, addr) == 1) {
    // Four decimal parts of 0..255 without leading zeros are all inet_pton takes: the text
    // already is the standard one (formatting it again costs a printf).
    return std::string(text);
  }
  if (inet_pton(AF_INET6, buf, addr) == 1) {
    return std::string(inet_ntop(AF_INET6, addr, out, sizeof out));
  }
  return std::nullopt;
}

}  // namespace

std::optional<uint16_t> parse_port_digits(std::string_view text) noexcept {
  if (text.empty() || text.size() > 5) return std::nullopt;
  uint32_t v = 0;
  for (unsigned char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + (c - '0');
  }
  if (v > 65535) return std::nullopt;
  return static_cast<uint16_t>(v);
}

namespace {

// A socket address: "a.b.c.d:port" or "[v6]:port".
std::optional<ParsedHost> socket_address(std::string_view value) {
  if (!value.empty() && value.front() == '[') {
    size_t close = value.find(']');
    if (close == std::string_view::npos || close + 1 >= value.size() || value[close + 1] != ':') {
      return std::nullopt;
    }
    std::string_view inner = value.substr(1, close - 1);
    if (inner.find(':') == std::string_view::npos) return std::nullopt;  // IPv6 only
    auto port = parse_port_digits(value.substr(close + 2));
    auto ip = ip_text(inner);
    if (!port || !ip) return std::nullopt;
    return ParsedHost{std::move(*ip), port};
  }
  size_t colon = value.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  std::string_view addr = value.substr(0, colon);
  if (addr.find(':') != std::string_view::npos) return std::nullopt;
  auto port = parse_port_digits(value.substr(colon + 1));
  auto ip = ip_text(addr);
  if (!port || !ip) return std::nullopt;
  return ParsedHost{std::move(*ip), port};
}

// A 16-bit decimal number with an optional leading '+'.
std::optional<uint16_t> lenient_port(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  uint16_t v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return v;
}

bool equals_lower(std::string_view name, std::string_view lower) noexcept {
  if (name.size() != lower.size()) return false;
  for (size_t i = 0; i < name.size(); ++i) {
    if (ascii::to_lower(name[i]) != lower[i]) return false;
  }
  return true;
}

}  // namespace

bool is_valid_host_name(std::string_view host) noexcept {
  if (host.empty() || host.size() > 253) return false;
  size_t label_start = 0;
  for (size_t i = 0; i <= host.size(); ++i) {
    if (i == host.size() || host[i] == '.') {
      size_t len = i - label_start;
      if (len == 0 || len > 63) return false;
      if (host[label_start] == '-' || host[i - 1] == '-') return false;
      label_start = i + 1;
      continue;
    }
    if (!is_host_char(static_cast<unsigned char>(host[i]))) return false;
  }
  return true;
}

Result<ParsedHost> parse_host_header(std::string_view value) {
  if (auto sa = socket_address(value)) return std::move(*sa);
  if (auto ip = ip_text(value)) return ParsedHost{std::move(*ip), std::nullopt};
  size_t first = value.find(':');
  std::string_view host = value.substr(0, first);
  if (!is_valid_host_name(host)) {
    return fail(ProxyError::Host, fmt::format("Invalid hostname: {}", host));
  }
  if (first == std::string_view::npos) return ParsedHost{std::string(host), std::nullopt};
  std::string_view rest = value.substr(first + 1);
  if (rest.find(':') != std::string_view::npos) {
    return fail(ProxyError::Host, fmt::format("Invalid host: {}", host));
  }
  return ParsedHost{std::string(host), lenient_port(rest)};
}

std::optional<ParsedHost> split_host_and_port(std::string_view value) {
  if (!value.empty() && value.front() == '[') {
    size_t close = value.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    std::string_view rest = value.substr(close + 1);
    if (!rest.empty() && rest.front() != ':') return std::nullopt;
    std::string_view inner = value.substr(1, close - 1);
    auto ip = ip_text(inner);
    if (!ip || inner.find(':') == std::string_view::npos) return std::nullopt;  // IPv6 only
    std::optional<uint16_t> port;
    if (!rest.empty()) port = lenient_port(rest.substr(1));
    return ParsedHost{std::move(*ip), port};
  }
  size_t first = value.find(':');
  if (first == std::string_view::npos) return ParsedHost{std::string(value), std::nullopt};
  if (value.find(':', first + 1) != std::string_view::npos) return std::nullopt;
  return ParsedHost{std::string(value.substr(0, first)), lenient_port(value.substr(first + 1))};
}

bool is_forwardable_host_name(std::string_view host) noexcept {
  if (host.empty() || host.size() > 254) return false;
  return std::all_of(host.begin(), host.end(), [](char c) {
    return is_host_char(static_cast<unsigned char>(c)) || c == '_';
  });
}

bool same_host(std::string_view host, std::string_view other) {
  auto unbracket = [](std::string_view h) {
    if (h.size() > 2 && h.front() == '[' && h.back() == ']') h = h.substr(1, h.size() - 2);
    return h;
  };
  host = unbracket(host);
  other = unbracket(other);
  auto a = ip_text(host);
  auto b = ip_text(other);
  if (a || b) return a && b && *a == *b;
  return ascii::iequals(host, other);
}

void redact_headers(HeaderList& entries, std::span<const std::string_view> names) {
  for (auto& [name, value] : entries) {
    for (std::string_view sensitive : names) {
      if (equals_lower(name, sensitive)) {
        value.assign(kRedacted);
        break;
      }
    }
  }
}

void redact_request_headers(HeaderList& entries) {
  redact_headers(entries, kSensitiveRequestHeaders);
}
void redact_response_headers(HeaderList& entries) {
  redact_headers(entries, kSensitiveResponseHeaders);
}

}  // namespace kestro::proxy
