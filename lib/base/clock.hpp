#pragma once
// The three clocks of the system behind one injectable interface, with waits on the monotonic
// clock. Production code takes `std::shared_ptr<const Clocks>`; tests pass a fake whose time moves
// only when the test advances it (testing/fake_clocks.hpp).
//
// - wall: the calendar time (timestamps, token expiry texts);
// - monotonic: never goes back, stops while the machine sleeps (time-outs, retry delays);
// - boot: never goes back and keeps counting while the machine sleeps (`CLOCK_BOOTTIME`).

#include <chrono>
#include <functional>
#include <memory>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_signal.hpp>

#include "base/duration.hpp"

namespace kestro {

// The clock behind `CLOCK_BOOTTIME`: time since boot, suspended time included.
struct BootClock {
  using duration = std::chrono::nanoseconds;
  using rep = duration::rep;
  using period = duration::period;
  using time_point = std::chrono::time_point<BootClock>;
  static constexpr bool is_steady = true;
  static time_point now() noexcept;
};

using SystemTime = std::chrono::system_clock::time_point;
using MonotonicTime = std::chrono::steady_clock::time_point;
using BootTime = BootClock::time_point;

class Clocks {
 public:
  virtual ~Clocks() = default;

  virtual SystemTime wall_now() const noexcept = 0;
  virtual MonotonicTime monotonic_now() const noexcept = 0;
  virtual BootTime boot_now() const noexcept = 0;

  // Suspends the calling coroutine until the monotonic clock has reached `deadline`. Completes
  // with true once it has, with false when the wait is cancelled (through the coroutine's
  // cancellation slot, as `||` of the awaitable operators does for the losing side).
  virtual boost::asio::awaitable<bool> sleep_until(MonotonicTime deadline) const = 0;

  // `sleep_until(monotonic_now() + delay)`, the deadline clamped to the clock's range.
  boost::asio::awaitable<bool> sleep_for(Duration delay) const;

  // The same wait as a callback, for a watch kept beside a coroutine without a coroutine of its
  // own: `done(true)` once the monotonic clock has reached `deadline`, `done(false)` once the
  // wait is cancelled through `slot` (when connected; its signal emitted on `executor`). `done`
  // runs on `executor`, once, never inside this call.
  using WaitDone = std::move_only_function<void(bool)>;
  virtual void wait_until(const boost::asio::any_io_executor& executor, MonotonicTime deadline,
                          boost::asio::cancellation_slot slot, WaitDone done) const = 0;
};

// The process's real clocks; one shared instance.
std::shared_ptr<const Clocks> system_clocks();

// `time + delay`, saturating at the largest representable time point.
template <class Clock, class Dur>
std::chrono::time_point<Clock, Dur> add_clamped(std::chrono::time_point<Clock, Dur> time,
                                                Duration delay) {
  using TP = std::chrono::time_point<Clock, Dur>;
  auto room = TP::max() - time;
  auto step = std::chrono::duration_cast<Dur>(delay.to_chrono());
  return step >= room ? TP::max() : time + step;
}

}  // namespace kestro
