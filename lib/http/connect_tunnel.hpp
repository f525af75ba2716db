#pragma once
// The HTTP CONNECT exchange with an upstream proxy over an open TCP connection: the request
// head is exactly
//   CONNECT <target> HTTP/1.1\r\n
//   host: <target>\r\n
//   \r\n
// (no other header: no Proxy-Authorization, no User-Agent), and the reply is judged by its status
// alone, 200 to 299 being success. Reply headers and any body are ignored; bytes the proxy sent
// after the reply head belong to the tunnel and are handed back.
//
// The error texts are fixed, so that every caller reports the same failure the same way:
//   "could not build HTTP CONNECT request: <reason>"       (target not a valid authority)
//   "unable to send HTTP CONNECT request: <reason>"        (send failed, or closed before a reply)
//   "non-success status from HTTP CONNECT request: 407 Proxy Authentication Required"
// The exchange has no time limit of its own: callers race it with `with_timeout`.

#include <cstdint>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "base/error.hpp"

namespace kestro::http {

enum class TunnelError { InvalidTarget = 1, Send, Status };
constexpr std::string_view error_domain(TunnelError) { return "http_tunnel"; }

struct TunnelReply {
  uint16_t status = 0;
  std::string early_data;  // tunnel bytes received with the reply head
};

// `target` is "host:port" (IPv6 hosts in brackets).
boost::asio::awaitable<Result<TunnelReply>> connect_tunnel(boost::asio::ip::tcp::socket& socket,
                                                           std::string_view target);

}  // namespace kestro::http
