#pragma once
// Clocks for tests: time stands still until the test advances it, and sleeps on the fake
// monotonic clock complete when an advance reaches their deadline, never by real waiting.
//
// A typical test drives a single-threaded io_context itself:
//   auto clocks = std::make_shared<FakeClocks>();
//   co_spawn(ioc, code_under_test(clocks), detached);
//   ioc.poll();                         // runs until the code sleeps
//   clocks->advance(Duration::from_secs(5));
//   ioc.poll();                         // the sleep has completed, the code goes on
//
// A pending sleep holds its coroutine: destroy the fake clocks before the io_context.

#include <chrono>
#include <cstdint>
#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>

#include "base/async_completion.hpp"
#include "base/clock.hpp"

namespace kestro::testing {

class FakeClocks final : public Clocks {
 public:
  // Wall time starts at 2026-03-01T00:00:00Z; the monotonic and boot clocks at one hour.
  FakeClocks();

  SystemTime wall_now() const noexcept override;
  MonotonicTime monotonic_now() const noexcept override;
  BootTime boot_now() const noexcept override;
  boost::asio::awaitable<bool> sleep_until(MonotonicTime deadline) const override;
  void wait_until(const boost::asio::any_io_executor& executor, MonotonicTime deadline,
                  boost::asio::cancellation_slot slot, WaitDone done) const override;

  // Moves all three clocks forward by `delay` and completes (posts the completion of) every sleep
  // whose deadline has been reached, earliest first.
  void advance(Duration delay);
  // A machine suspend of `delay`: the wall and boot clocks move on, the monotonic clock (and so
  // every sleep on it) stands still, as Linux's CLOCK_MONOTONIC does while suspended.
  void suspend(Duration delay);
  // Sets the wall clock alone (the others never go back).
  void set_wall(SystemTime time);
  // Sleeps (and callback waits) not yet completed or cancelled.
  size_t pending_sleeps() const;
  // How far the monotonic clock must move for the earliest pending sleep to end; nothing when
  // none is pending. Lets a test move on only the short waits it means to (a poll), never a
  // time limit of the code under test.
  std::optional<Duration> next_sleep_ends_in() const;
  // Blocks the calling (test) thread until at least `count` sleeps are pending: for code that
  // runs on a runtime's worker threads, so the test advances only once that code waits.
  // Throws (failing the test) when they are not there within the wait limit of real time.
  void wait_until_sleeping(size_t count) const;
  // The same within `limit` of real time: false when fewer sleeps were pending by then.
  bool wait_until_sleeping_for(size_t count, std::chrono::milliseconds limit) const;

 private:
  struct Key {
    MonotonicTime deadline;
    uint64_t seq;
    friend auto operator<=>(const Key&, const Key&) = default;
  };

  // Registers a sleep, completed by an advance that reaches `deadline` or through `slot`.
  void add_sleep(MonotonicTime deadline, boost::asio::cancellation_slot slot,
                 Completion<bool> done) const;
  void cancel_sleep(Key key) const;

  mutable std::mutex mutex_;
  mutable std::condition_variable sleeping_;
  SystemTime wall_;
  MonotonicTime monotonic_;
  BootTime boot_;
  mutable uint64_t next_seq_ = 0;
  mutable std::map<Key, Completion<bool>> sleeps_;
};

}  // namespace kestro::testing
