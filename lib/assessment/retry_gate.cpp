#include "assessment/retry_gate.hpp"

namespace kestro::assessment {

bool RetryBackoff::should_attempt() const {
  if (!last_attempt_ || last_succeeded_) return true;
  auto now = clocks_->monotonic_now();
  Duration elapsed =
      now > *last_attempt_ ? Duration::from_chrono(now - *last_attempt_) : Duration{};
  return elapsed >= backoff_.current;
}

void RetryBackoff::record_attempt(bool succeeded) {
  auto now = clocks_->monotonic_now();
  if (succeeded) {
    backoff_.reset();
  } else if (last_attempt_ && !last_succeeded_) {
    next_backoff(backoff_);
  }
  last_attempt_ = now;
  last_succeeded_ = succeeded;
}

}  // namespace kestro::assessment
