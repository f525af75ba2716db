#include "base/signals.hpp"

#include <signal.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/logging.hpp"
#include "base/timeout.hpp"

namespace kestro {

namespace asio = boost::asio;

namespace {
constexpr log::Target kLog{"kestro_base::tasks"};
}  // namespace

asio::awaitable<int> drain_on_signal(TaskGroup& group, const Clocks& clocks, Duration limit) {
  using namespace asio::experimental::awaitable_operators;
  asio::signal_set signals(co_await asio::this_coro::executor, SIGINT, SIGTERM);
  auto [error, first] = co_await signals.async_wait(asio::as_tuple(asio::use_awaitable));
  if (error) co_return 0;
  kLog.info("signal {}: stopping", first);
  group.cancel(asio::cancellation_type::total);
  auto outcome = co_await with_timeout(
      clocks, limit, group.wait() || signals.async_wait(asio::as_tuple(asio::use_awaitable)));
  bool drained = outcome && outcome->index() == 0;
  if (!drained) {
    kLog.warn("{} tasks still running; forcing them to stop", group.size());
    group.cancel(asio::cancellation_type::terminal);
    co_await with_timeout(clocks, limit, group.wait());
  }
  co_return first;
}

}  // namespace kestro
