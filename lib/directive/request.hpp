#pragma once
// The directive request: the facts of one client connection, sent to the control plane to select
// the directive for it, and (with the source port cleared) the key of the directive cache.

#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <cstdint>
#include <string>
#include <string_view>

namespace kestro::directive {

struct ConnectionInfo {
  uint16_t proxy_port = 0;
  boost::asio::ip::address source_ip;
  uint16_t source_port = 0;
  std::string target_host;
  uint16_t target_port = 0;
  std::string transport_protocol;

  friend bool operator==(const ConnectionInfo&, const ConnectionInfo&) = default;
};

struct DirectiveRequest {
  static constexpr std::string_view kVersion = "1.0.0";

  ConnectionInfo connection_info;
  std::string version;

  // The request for a client at `source`, reaching `target_host`:`target_port` over
  // `transport_protocol` through the proxy listener on `proxy_port`.
  static DirectiveRequest make(const boost::asio::ip::tcp::endpoint& source,
                               std::string target_host, uint16_t target_port,
                               std::string transport_protocol, uint16_t proxy_port);

  // A copy whose source port is 0: connections that differ only in the client's port share it.
  DirectiveRequest without_source_port() const;

  // The compact JSON text; also the request's text form in logs.
  std::string to_json() const;

  friend bool operator==(const DirectiveRequest&, const DirectiveRequest&) = default;
};

// Appends the compact JSON text of `request` to `out`.
void serialize_directive_request(const DirectiveRequest& request, std::string& out);

// An IP address in its canonical text form: dotted decimal for IPv4, RFC 5952 for IPv6 (lower
// case, the longest run of two or more zero groups shortened to "::", the first such run on a
// tie, IPv4-mapped addresses in mixed notation). A scope id is never part of the text.
void append_ip_address(const boost::asio::ip::address& address, std::string& out);

}  // namespace kestro::directive
