#pragma once
// The host rules of the URL Standard: domains through UTS #46 domain-to-ASCII, IPv4 addresses in
// all their number forms, IPv6 addresses, opaque hosts of non-special schemes.

#include <array>
#include <compare>
#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

#include "base/error.hpp"
#include "url/error.hpp"

namespace kestro::url {

struct Ipv4Address {
  std::uint32_t value = 0;  // the first octet in the most significant byte

  std::array<std::uint8_t, 4> octets() const noexcept;
  static Ipv4Address from_octets(const std::array<std::uint8_t, 4>& octets) noexcept;
  friend auto operator<=>(const Ipv4Address&, const Ipv4Address&) = default;
};

struct Ipv6Address {
  std::array<std::uint16_t, 8> pieces{};

  std::array<std::uint8_t, 16> octets() const noexcept;
  static Ipv6Address from_octets(const std::array<std::uint8_t, 16>& octets) noexcept;
  friend auto operator<=>(const Ipv6Address&, const Ipv6Address&) = default;
};

// An ASCII domain name, lower case, internationalised labels in their "xn--" form.
struct Domain {
  std::string name;
  friend auto operator<=>(const Domain&, const Domain&) = default;
};

// The host of a non-special URL, percent-encoded as written.
struct OpaqueHost {
  std::string text;
  friend auto operator<=>(const OpaqueHost&, const OpaqueHost&) = default;
};

// The empty host of "file:///x" or "foo:///x" (not the same as no host at all).
struct EmptyHost {
  friend auto operator<=>(const EmptyHost&, const EmptyHost&) = default;
};

using Host = std::variant<Domain, Ipv4Address, Ipv6Address, OpaqueHost, EmptyHost>;

// The host parser. Special-scheme rules unless `opaque` (non-special schemes): a text in square
// brackets is an IPv6 address; otherwise the text is percent-decoded and put through
// domain-to-ASCII, and a result whose last label is a number must be an IPv4 address.
// The empty text fails with "empty host" under special rules and is the empty host otherwise.
Result<Host> parse_host(std::string_view input, bool opaque = false);

// UTS #46 ToASCII as the URL Standard runs it (nontransitional, CheckBidi and CheckJoiners on,
// CheckHyphens, STD3 rules and DNS length checks off), then the forbidden domain code point check.
// `domain` is UTF-8; ill-formed sequences count as U+FFFD (which no domain may hold).
Result<std::string> domain_to_ascii(std::string_view domain);

// The IPv4 parser (decimal, octal with a leading 0, hex with 0x; one to four parts, the last part
// filling the remaining bytes). Fails with "invalid IPv4 address".
Result<Ipv4Address> parse_ipv4(std::string_view input);
// The IPv6 parser on the text inside the brackets. Fails with "invalid IPv6 address".
Result<Ipv6Address> parse_ipv6(std::string_view input);

// Whether the last label (ignoring one trailing dot) is all digits or a valid IPv4 number.
bool ends_in_a_number(std::string_view domain) noexcept;

// Four decimal octets joined by ".", without leading zeros.
std::string to_string(const Ipv4Address& address);
// The text of an address outside URLs (RFC 5952): lower-case hex without leading zeros, the
// first longest run of two or more zero pieces compressed to "::", and an IPv4-mapped address
// (::ffff:0:0/96) in the mixed notation of section 5 ("::ffff:1.2.3.4"). Inside URLs the host
// serializer writes every address in hex pieces ("[::ffff:102:304]").
std::string to_string(const Ipv6Address& address);

// The same forms appended to `out`.
void append_ipv4(std::string& out, const Ipv4Address& address);
void append_ipv6(std::string& out, const Ipv6Address& address);

// The host serializer: domains and opaque hosts as they are, IPv4 dotted, IPv6 in brackets.
void append_host(std::string& out, const Host& host);
std::string to_string(const Host& host);

}  // namespace kestro::url
