#include "base/clock.hpp"

#include <time.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/error.hpp"

namespace kestro {

namespace asio = boost::asio;

BootClock::time_point BootClock::now() noexcept {
  timespec ts{};
  if (clock_gettime(CLOCK_BOOTTIME, &ts) != 0) fatal("clock_gettime(CLOCK_BOOTTIME) failed");
  return time_point(std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec));
}

asio::awaitable<bool> Clocks::sleep_for(Duration delay) const {
  return sleep_until(add_clamped(monotonic_now(), delay));
}

namespace {

class SystemClocks final : public Clocks {
 public:
  SystemTime wall_now() const noexcept override { return std::chrono::system_clock::now(); }
  MonotonicTime monotonic_now() const noexcept override { return std::chrono::steady_clock::now(); }
  BootTime boot_now() const noexcept override { return BootClock::now(); }

  asio::awaitable<bool> sleep_until(MonotonicTime deadline) const override {
    asio::steady_timer timer(co_await asio::this_coro::executor, deadline);
    auto [ec] = co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
    co_return !ec;
  }

  void wait_until(const asio::any_io_executor& executor, MonotonicTime deadline,
                  asio::cancellation_slot slot, WaitDone done) const override {
    // The timer lives in its own completion. The slot cancels the timer's wait; it is cleared
    // before `done` runs, so that a later emit finds no handler of a finished wait.
    auto timer = std::make_unique<asio::steady_timer>(executor, deadline);
    asio::steady_timer& waiting = *timer;
    waiting.async_wait(asio::bind_cancellation_slot(
        slot, [timer = std::move(timer), slot,
               done = std::move(done)](const boost::system::error_code& ec) mutable {
          if (slot.is_connected()) slot.clear();
          timer.reset();
          done(!ec);
        }));
  }
};

}  // namespace

std::shared_ptr<const Clocks> system_clocks() {
  static const std::shared_ptr<const Clocks> clocks = std::make_shared<SystemClocks>();
  return clocks;
}

}  // namespace kestro
