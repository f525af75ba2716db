#pragma once
// How tunnels report their access events. A tunnel records what the event says in an
// `ExchangeContext` (connection facts, target host, server address, directive, severity and
// message in `reason`, outcome) and hands it here; the event builder and the event queue turn it
// into the access event ("tcp.open" / "tcp.close" with transport "TCP", or the failed
// interception's exchange event) and queue it.

#include <cstdint>
#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "proxy/exchange/exchange.hpp"
#include "proxy/tunnel/protocol_identification.hpp"

namespace kestro::proxy {

enum class TcpEventKind : uint8_t { Open, Close };
// "tcp.open" / "tcp.close".
std::string tcp_event_type(TcpEventKind kind);

class TunnelEventReporting {
 public:
  virtual ~TunnelEventReporting() = default;
  // One pass-through event; completes once the event is queued or dropped.
  virtual boost::asio::awaitable<void> send_tcp_event(const ExchangeContext& context,
                                                      TcpEventKind kind,
                                                      IdentifiedProtocol protocol) = 0;
  // The event of a tunnel whose interception failed (see `build_tunnel_failure_exchange`).
  virtual boost::asio::awaitable<void> send_failure_event(const ExchangeContext& context) = 0;
};

// Until the event queue is plugged in: writes each event's facts at debug level ("Event to
// log: {}") and queues nothing.
std::shared_ptr<TunnelEventReporting> logging_tunnel_events();

// A compact JSON text of the facts a tunnel event carries (for the log line above and tests).
std::string tunnel_event_summary(const ExchangeContext& context, std::string_view event_type,
                                 IdentifiedProtocol protocol);

}  // namespace kestro::proxy
