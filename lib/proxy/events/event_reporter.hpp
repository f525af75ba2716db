#pragma once
// The event reporter: the one task that carries queued access events to the control plane.
//
// Each cycle sends the oldest events (at most 50) as one `ReportEvents` payload,
// {"count":N,"events":[...]}, and removes them from the queue only once the control plane has
// accepted them, so nothing is lost while it is unreachable and nothing is sent twice. After a
// success with events left the next cycle starts without a wait (a batch that would not be full
// first lets the exchanges already running add theirs); with an empty queue the reporter looks
// again after 30 s, on a flush request, or as soon as a whole batch has been queued. A failed
// batch is retried after the back-off delay (1, 2, 4, 8, 16, 30, 30, ... s; a success resets
// it). A flush request (1: single, 0: final) makes the reporter send until the queue is empty or
// a batch fails, then confirm on its channel; after a final flush the task ends. A cancelled task
// ends at its next wait.

#include <cstdint>
#include <memory>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/system/error_code.hpp>

#include "base/clock.hpp"
#include "base/duration.hpp"
#include "base/runtime.hpp"
#include "controlplane/client/client.hpp"
#include "proxy/exchange/control_plane.hpp"
#include "proxy/events/event_queue.hpp"

namespace kestro::proxy {

// One byte per request: `kSingleFlush` or `kFinalFlush`. Each channel has room for one message.
using FlushRequestChannel =
    boost::asio::experimental::concurrent_channel<void(boost::system::error_code, uint8_t)>;
using FlushCompletedChannel =
    boost::asio::experimental::concurrent_channel<void(boost::system::error_code)>;
inline constexpr uint8_t kSingleFlush = 1;
inline constexpr uint8_t kFinalFlush = 0;

inline constexpr size_t kEventBatchSize = 50;
inline const Duration kEventIdlePoll = Duration::from_secs(30);
inline const Duration kEventPauseWait = Duration::from_secs(2);

struct EventReporterSettings {
  std::shared_ptr<controlplane::ControlPlaneClient> client;
  std::shared_ptr<FlushRequestChannel> flush_requests;                   // the reporter receives
  std::shared_ptr<FlushCompletedChannel> flush_events_completed;         // final flushes
  std::shared_ptr<FlushCompletedChannel> single_flush_events_completed;  // single flushes
  std::shared_ptr<EventQueue> queue;
  std::shared_ptr<const Clocks> clocks;   // system clocks when null
  std::shared_ptr<PauseDetecting> pause;  // none: never paused
};

// The reporter's body; ends after a final flush or when cancelled.
boost::asio::awaitable<void> run_event_reporter(EventReporterSettings settings);

}  // namespace kestro::proxy
