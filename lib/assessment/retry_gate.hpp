#pragma once
// The retry gate of one fact source: whether a source that failed last time may be asked again
// yet. After a failure the source waits the current delay (on the monotonic clock, so a change of
// the system time neither opens nor closes the gate); each further consecutive failure doubles
// the delay up to a minute; one success opens the gate at once and resets the delay.
//
// A gate records what its owner reports and reserves nothing: two runs that both find it open may
// both ask. Its owner serialises the calls (the gatherer keeps each gate behind a lock).

#include <memory>
#include <optional>

#include "base/backoff.hpp"
#include "base/clock.hpp"

namespace kestro::assessment {

class RetryBackoff {
 public:
  static constexpr ExponentialBackoff kSettings{Duration::from_secs(1), Duration::from_secs(1),
                                                Duration::from_secs(60), 2};

  explicit RetryBackoff(std::shared_ptr<const Clocks> clocks) : clocks_(std::move(clocks)) {}

  // True when no attempt was recorded, when the last one succeeded, or when the current delay has
  // passed since the last failed one. Changes nothing.
  bool should_attempt() const;
  // Records the outcome of an attempt just made: whether the source produced a value.
  void record_attempt(bool succeeded);

  Duration current_delay() const noexcept { return backoff_.current; }

 private:
  std::shared_ptr<const Clocks> clocks_;
  ExponentialBackoff backoff_ = kSettings;
  std::optional<MonotonicTime> last_attempt_;
  bool last_succeeded_ = false;
};

}  // namespace kestro::assessment
