#pragma once
// A CONNECT tunnel relayed as TCP, byte for byte.
//
// In order: resolve the CONNECT host and port to its addresses (a service endpoint's port
// replaces the port); report the directive outcome (at most one open event); refuse on an
// unreadable directive or a credential error; refuse a destination that is this proxy (any of its
// addresses); identify the client's protocol; connect to the addresses in the resolver's order,
// each within 15 s, until one answers; identify a MySQL greeting when the client was not
// identified; report the open event; relay; report the close event.
//
// The relay copies each direction through its own 8192-byte buffer. When one direction reaches
// the end of its stream, the end is passed on (the opposite socket's sending side is shut down)
// and the other direction goes on until it ends too; the first read or write error closes both
// connections. There is no idle time-out.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "base/clock.hpp"
#include "base/error.hpp"
#include "proxy/exchange/dns.hpp"
#include "proxy/resolution/resolvers.hpp"
#include "proxy/exchange/streams.hpp"
#include "proxy/tunnel/tunnel_events.hpp"

namespace kestro::proxy {

inline constexpr size_t kRelayBufferBytes = 8192;

// Connects to a server workload: "ip:port" or "[ipv6]:port"; "connection timeout" when the
// time-out passes first.
class ServerWorkloadConnecting {
 public:
  virtual ~ServerWorkloadConnecting() = default;
  virtual boost::asio::awaitable<Result<boost::asio::ip::tcp::socket>> try_connect_to_server(
      std::string address, uint64_t timeout_secs) = 0;
};

class DefaultServerWorkloadConnector final : public ServerWorkloadConnecting {
 public:
  explicit DefaultServerWorkloadConnector(std::shared_ptr<const Clocks> clocks)
      : clocks_(std::move(clocks)) {}
  boost::asio::awaitable<Result<boost::asio::ip::tcp::socket>> try_connect_to_server(
      std::string address, uint64_t timeout_secs) override;

 private:
  std::shared_ptr<const Clocks> clocks_;
};

struct PassthroughServices {
  std::shared_ptr<DnsForwardLookup> dns;
  std::shared_ptr<ServerWorkloadConnecting> connector;
  std::shared_ptr<TunnelEventReporting> events;
};

struct PassthroughTarget {
  std::string target_host;  // as in the CONNECT (brackets of an IPv6 literal kept)
  uint16_t target_port = 0;
  boost::asio::ip::tcp::endpoint client_address;
  uint16_t proxy_port = 0;
};

// Runs the tunnel to its end. `client` holds the tunnel's socket and the bytes that followed the
// CONNECT head.
boost::asio::awaitable<void> run_tcp_passthrough(ReplayStream client,
                                                 Result<directive::AgentProxyDirective> directive,
                                                 PassthroughTarget target,
                                                 const PassthroughServices& services);

// The relay alone (exposed for its tests): both directions until both ended or one failed.
boost::asio::awaitable<boost::system::error_code> relay(ReplayStream& client, ReplayStream& server);

}  // namespace kestro::proxy
