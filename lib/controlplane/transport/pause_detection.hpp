#pragma once
// Pause detection: once started, a task ticks every second, and a gap of more than 65 s since the
// last tick counts as a pause (the machine slept or the process was suspended). Gaps are measured
// on the boot clock (`CLOCK_BOOTTIME`), which keeps counting while the machine is suspended; the
// monotonic clock stops then and would never show the gap.
//
// Before the detector's task runs nothing ticks and `pause_detected` is always false. A detected
// pause stays detected until `take_pause_detected`. Log target
// "kestro_controlplane::pause_detection" (for the components that wait after a pause).

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>

#include <boost/asio/awaitable.hpp>

#include "base/clock.hpp"

namespace kestro::controlplane {

class PauseDetector {
 public:
  explicit PauseDetector(std::shared_ptr<const Clocks> clocks = system_clocks())
      : clocks_(std::move(clocks)) {}

  // The task: stores the wait, marks the detector started, then ticks every second forever.
  boost::asio::awaitable<void> run(uint64_t wait_secs);

  // False before the detector has started; then true while a pause is flagged or the time since
  // the last tick is above the threshold (so a pause shows as soon as the process resumes).
  bool pause_detected();
  // Clears the flag; whether it was set.
  bool take_pause_detected() noexcept { return detected_.exchange(false); }
  // How long a request waits after a pause: 1 s until a task has started with its own wait.
  uint64_t wait_secs() const noexcept { return wait_secs_.load(); }
  bool started() const noexcept { return started_.load(); }

  // One tick: flags a pause if the gap was above the threshold, then stores the current instant.
  void record_tick();

 private:
  bool threshold_exceeded();

  std::shared_ptr<const Clocks> clocks_;
  std::atomic<uint64_t> wait_secs_{1};
  std::atomic<bool> started_{false};
  std::atomic<bool> detected_{false};
  std::mutex mutex_;
  std::optional<BootTime> last_tick_;  // made on first use
};

// The process's detector, made on first use with the system clocks.
PauseDetector& process_pause_detector();

bool pause_detected();
bool take_pause_detected();
uint64_t pause_wait_secs();

}  // namespace kestro::controlplane
