#include "controlplane/transport/pause_detection.hpp"

#include "controlplane/transport/constants.hpp"

namespace kestro::controlplane {

boost::asio::awaitable<void> PauseDetector::run(uint64_t wait_secs) {
  wait_secs_.store(wait_secs);
  started_.store(true);
  for (;;) {
    bool ticked = co_await clocks_->sleep_for(kPauseTick);
    if (!ticked) co_return;  // cancelled (the runtime is going down)
    record_tick();
  }
}

bool PauseDetector::threshold_exceeded() {
  std::lock_guard lock(mutex_);
  const BootTime now = clocks_->boot_now();
  if (!last_tick_) last_tick_ = now;
  return Duration::from_chrono(now - *last_tick_) > kPauseThreshold;
}

void PauseDetector::record_tick() {
  if (threshold_exceeded()) detected_.store(true);
  std::lock_guard lock(mutex_);
  last_tick_ = clocks_->boot_now();
}

bool PauseDetector::pause_detected() {
  if (!started_.load()) return false;
  if (detected_.load()) return true;
  return threshold_exceeded();
}

PauseDetector& process_pause_detector() {
  static PauseDetector detector;
  return detector;
}

bool pause_detected() { return process_pause_detector().pause_detected(); }
bool take_pause_detected() { return process_pause_detector().take_pause_detected(); }
uint64_t pause_wait_secs() { return process_pause_detector().wait_secs(); }

}  // namespace kestro::controlplane
