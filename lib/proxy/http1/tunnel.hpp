#pragma once
// The answer to CONNECT and the hand-off of the upgraded connection.
//
// A CONNECT whose authority has a host (IP literal or host name) and a port is answered
// 200 with no header and no body; then the socket, together with the bytes the client sent
// after the CONNECT head (already read into the server's buffer), goes to `TunnelHandling`,
// which runs the tunnel within the connection's own task.
// Anything else is answered 400 and the connection stays an ordinary HTTP/1.1 connection.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "base/error.hpp"
#include "proxy/exchange/exchange.hpp"

namespace kestro::proxy {

class ConnectionTakeover;
class GracefulStop;

struct TunnelParameters {
  std::string target_host;  // brackets of an IPv6 literal kept
  uint16_t target_port = 0;
  boost::asio::ip::tcp::endpoint client_address;
  uint16_t proxy_port = 0;
  std::optional<TimestampedPid> process;
  uint8_t flag = 0;
  // The listener's stop of the connection that carried the CONNECT (it outlives the tunnel): the
  // requests of a decrypted tunnel are served under it as the connection's own were. None: the
  // tunnel only closes with the socket.
  GracefulStop* stop = nullptr;
};

// Host and port of a CONNECT target in authority form (user information dropped); an error for
// another form, a missing host, a port missing or 0, or a host that is neither an IP literal nor
// a host name (underscores and a trailing dot allowed, as name services allow them).
Result<std::pair<std::string, uint16_t>> parse_connect_authority(const http::RequestUri& target);

class TunnelHandling {
 public:
  virtual ~TunnelHandling() = default;
  // Runs the tunnel after the 200 has been written, to its end or until it hands the connection
  // on: what it returns goes on with the connection in the listener's next parts of it (a
  // decrypted tunnel's serving, which parks between requests); none once the tunnel is over.
  // `socket` stays the caller's and is used in place, never moved away: it is the connection the
  // listener closes when it stops, and closing it ends the tunnel. `leftover` holds the bytes
  // that followed the CONNECT head; they are the tunnel's first bytes.
  virtual boost::asio::awaitable<std::unique_ptr<ConnectionTakeover>> run_tunnel(
      boost::asio::ip::tcp::socket& socket, std::string leftover, TunnelParameters parameters) = 0;
};

// Until interception and pass-through are configured: logs the tunnel and closes it.
std::shared_ptr<TunnelHandling> closing_tunnel_handler();

}  // namespace kestro::proxy
