#include "base/clock.hpp"

#include <time.h>

#include <boost/asio/as_tuple.hpp>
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
};

}  // namespace

std::shared_ptr<const Clocks> system_clocks() {
  static const std::shared_ptr<const Clocks> clocks = std::make_shared<SystemClocks>();
  return clocks;
}

}  // namespace kestro
