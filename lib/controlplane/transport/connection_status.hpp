#pragma once
// The process-wide control-plane connection status: a watch cell with one current value, a
// version counter and waiters woken on every publication (even of an equal value). Created on
// first use with `Disconnected`. It also keeps since when the control plane has been unreachable,
// for the daemon's status.

#include <cstdint>
#include <optional>

#include "base/clock.hpp"

#include <boost/asio/awaitable.hpp>

namespace kestro::controlplane {

enum class ConnectionStatus : uint8_t { Disconnected = 0, Connecting = 1, Connected = 2 };

namespace connection_status {

void set_disconnected();
void set_connecting();
void set_connected();
bool is_connected();
ConnectionStatus current();

// Since when the attempts to reach the control plane have failed: the wall time of the first
// `Disconnected` published after the last `Connected` (or after the start). Empty while
// connected, and before any attempt has failed (the initial `Disconnected` is no failure).
std::optional<SystemTime> unreachable_since();

// A receiving end positioned at the current version: it sees every later publication.
class Receiver {
 public:
  Receiver();
  // The value at the latest publication.
  ConnectionStatus value() const;
  // Completes at the next publication after the one this receiver has seen.
  boost::asio::awaitable<ConnectionStatus> changed();

 private:
  uint64_t seen_;
};
Receiver subscribe();

// Completes as soon as the status is `Connected`, at once if it already is.
boost::asio::awaitable<void> wait_until_connected();

}  // namespace connection_status
}  // namespace kestro::controlplane
