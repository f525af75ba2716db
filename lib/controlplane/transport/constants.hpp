#pragma once
// The fixed times and limits of the control-plane client, its connect loop, its command queues
// and the pause detector, in one place.

#include <cstdint>

#include "base/duration.hpp"

namespace kestro::controlplane {

// Every unary call carries this deadline; the command stream carries none.
inline constexpr Duration kUnaryCallDeadline = Duration::from_secs(30);
// The command stream's silence limit: no message for this long means a broken channel.
inline constexpr uint64_t kCommandStreamSilenceSecs = 65;
// The time-to-live of assigned server workloads when the control plane sends none.
inline constexpr Duration kDefaultAssignedWorkloadsTtl = Duration::from_secs(60);

// The connect loop waits this long between two attempts, without growth or limit.
inline constexpr Duration kConnectRetryDelay = Duration::from_secs(1);

// The reconnect back-off of a command queue: 1 ms doubling up to 10 s, reset by a run of at
// least 10 s.
inline constexpr Duration kQueueBackoffInitial = Duration::from_millis(1);
inline constexpr Duration kQueueBackoffMax = Duration::from_secs(10);
inline constexpr uint32_t kQueueBackoffFactor = 2;
inline constexpr Duration kQueueLongRun = Duration::from_secs(10);
// The largest wait of the global queue's tenancy resolution.
inline constexpr Duration kQueueTenancyMaxBackoff = Duration::from_secs(10);

// Pause detection: a tick every second; a gap strictly longer than 65 s is a pause.
inline constexpr Duration kPauseTick = Duration::from_secs(1);
inline constexpr Duration kPauseThreshold = Duration::from_secs(65);

}  // namespace kestro::controlplane
