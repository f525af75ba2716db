#include "base/timeout.hpp"

#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "testing/fake_clocks.hpp"

namespace kestro {
namespace {

namespace asio = boost::asio;

struct WithTimeoutTest : ::testing::Test {
  asio::io_context io;
  std::shared_ptr<testing::FakeClocks> clocks = std::make_shared<testing::FakeClocks>();
};

// An operation that waits for a fake-clock sleep of `secs` and then yields `value`.
asio::awaitable<int> slow_value(const Clocks& clocks, int secs, int value) {
  co_await clocks.sleep_for(Duration::from_secs(secs));
  co_return value;
}

TEST_F(WithTimeoutTest, ResultWhenTheOperationWinsNothingWhenTheLimitPasses) {
  struct Case {
    int op_secs, limit_secs;
    std::optional<int> expected;
  } cases[] = {{1, 5, 7}, {5, 1, std::nullopt}, {0, 0, 7}};
  for (const Case& c : cases) {
    std::optional<std::optional<int>> result;
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
          result = co_await with_timeout(*clocks, Duration::from_secs(c.limit_secs),
                                         slow_value(*clocks, c.op_secs, 7));
        },
        asio::detached);
    io.poll();
    clocks->advance(Duration::from_secs(std::min(c.op_secs, c.limit_secs)));
    io.poll();
    ASSERT_TRUE(result.has_value()) << c.op_secs << " " << c.limit_secs;
    EXPECT_EQ(*result, c.expected) << c.op_secs << " " << c.limit_secs;
    EXPECT_EQ(clocks->pending_sleeps(), 0u);  // the loser was withdrawn
    io.restart();
  }
}

TEST_F(WithTimeoutTest, CancelsAnAsioOperationThatStalls) {
  // A real timer far in the future stands for a socket read that never completes.
  asio::steady_timer stalled(io, std::chrono::hours(24));
  std::optional<bool> completed;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        completed = co_await with_timeout(
            *clocks, Duration::from_secs(30),
            [&]() -> asio::awaitable<void> { co_await stalled.async_wait(asio::use_awaitable); }());
      },
      asio::detached);
  io.poll();
  EXPECT_FALSE(completed.has_value());
  clocks->advance(Duration::from_secs(30));
  io.poll();
  ASSERT_TRUE(completed.has_value());
  EXPECT_FALSE(*completed);
}

TEST_F(WithTimeoutTest, CancellingTheCallerCancelsTheOperationAndWithdrawsTheLimit) {
  // The caller's own stop (a connection closed by a forced stop, say) ends the limited operation
  // as it would end the operation alone; the limit's wait goes with it.
  asio::steady_timer stalled(io, std::chrono::hours(24));
  asio::cancellation_signal stop;
  std::optional<boost::system::error_code> ended;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        auto waited =
            co_await with_timeout(*clocks, Duration::from_secs(30),
                                  stalled.async_wait(asio::as_tuple(asio::use_awaitable)));
        if (waited) ended = std::get<0>(*waited);
      },
      asio::bind_cancellation_slot(stop.slot(), asio::detached));
  io.poll();
  ASSERT_FALSE(ended.has_value());
  EXPECT_EQ(clocks->pending_sleeps(), 1u);
  stop.emit(asio::cancellation_type::terminal);
  io.poll();
  ASSERT_TRUE(ended.has_value()) << "the operation did not see the caller's cancellation";
  EXPECT_EQ(*ended, asio::error::operation_aborted);
  EXPECT_EQ(clocks->pending_sleeps(), 0u);
}

TEST_F(WithTimeoutTest, ExceptionOfTheOperationPropagates) {
  bool caught = false;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        try {
          co_await with_timeout(*clocks, Duration::from_secs(30), []() -> asio::awaitable<int> {
            throw std::runtime_error("boom");
            co_return 0;
          }());
        } catch (const std::runtime_error&) {
          caught = true;
        }
      },
      asio::detached);
  io.poll();
  EXPECT_TRUE(caught);
}

}  // namespace
}  // namespace kestro
