#pragma once
// Hosts named in options and trusted-issuer lists, and the agent-controller URL check.

#include <span>
#include <string_view>
#include <variant>

#include "base/error.hpp"
#include "json/writer.hpp"
#include "url/host.hpp"
#include "url/url.hpp"

namespace kestro::types {

// A domain name (lower case, internationalised labels as punycode), an IPv4 or an IPv6 address.
struct NetworkAddress {
  std::variant<url::Domain, url::Ipv4Address, url::Ipv6Address> host;

  // The URL Standard's host parser with special-scheme rules: "[...]" is IPv6, any IPv4 number
  // form ("127.1", "0x7f.1") is IPv4, anything else goes through domain-to-ASCII. Fails with the
  // host parser's message.
  static Result<NetworkAddress> parse(std::string_view text);

  // {"Domain": name}, {"Ipv4": dotted decimal} or {"Ipv6": RFC 5952 text, IPv4-mapped addresses
  // as "::ffff:1.2.3.4"}.
  void write_json(json::JsonWriter& writer) const;

  friend bool operator==(const NetworkAddress&, const NetworkAddress&) = default;
};

// A JSON array of address objects.
void write_json(json::JsonWriter& writer, std::span<const NetworkAddress> addresses);

// An absolute http or https URL; other schemes fail with a message quoting the normalised URL,
// texts that are no URL at all with the URL parser's own message.
Result<url::Url> parse_agent_controller_url(std::string_view text);

}  // namespace kestro::types
