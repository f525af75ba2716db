#include "base/clock.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "base/runtime.hpp"
#include "testing/fake_clocks.hpp"

namespace kestro {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

TEST(SystemClocks, ReadAllThreeClocks) {
  auto clocks = system_clocks();
  auto boot1 = clocks->boot_now();
  auto mono1 = clocks->monotonic_now();
  EXPECT_GT(boot1.time_since_epoch().count(), 0);
  EXPECT_GE(clocks->boot_now(), boot1);
  EXPECT_GE(clocks->monotonic_now(), mono1);
  // The wall clock is past 2020.
  EXPECT_GT(clocks->wall_now().time_since_epoch(), std::chrono::hours(24 * 365 * 50));
}

TEST(SystemClocks, SleepOfZeroCompletesWithoutWaiting) {
  asio::io_context io;
  std::optional<bool> result;
  asio::co_spawn(
      io, [&]() -> asio::awaitable<void> { result = co_await system_clocks()->sleep_for({}); },
      asio::detached);
  io.run();
  EXPECT_EQ(result, true);
}

// The callback wait, on both clocks: the system clocks' real timer (only with deadlines that
// need no waiting: one already passed, or one cancelled) and the fake clocks.
struct CallbackWaitCase {
  const char* name;
  bool fake;
};

class CallbackWait : public ::testing::TestWithParam<CallbackWaitCase> {
 protected:
  asio::io_context io;
  asio::strand<asio::io_context::executor_type> strand = asio::make_strand(io);
  std::shared_ptr<testing::FakeClocks> fake = std::make_shared<testing::FakeClocks>();

  const Clocks& clocks() const { return GetParam().fake ? *fake : *system_clocks(); }
  void TearDown() override { fake.reset(); }  // before the io_context, as pending waits hold it

  // Starts a wait whose outcome lands in `result`, checking that it runs on the strand.
  void start(MonotonicTime deadline, asio::cancellation_slot slot, std::optional<bool>& result,
             bool& on_strand) {
    clocks().wait_until(strand, deadline, slot, [&, this](bool reached) {
      on_strand = strand.running_in_this_thread();
      result = reached;
    });
  }
};

TEST_P(CallbackWait, AnElapsedDeadlineCompletesOnTheExecutorAfterTheCall) {
  std::optional<bool> result;
  bool on_strand = false;
  start(clocks().monotonic_now() - 1s, {}, result, on_strand);
  EXPECT_FALSE(result.has_value()) << "completed inside the call";
  io.run_for(10s);
  EXPECT_EQ(result, true);
  EXPECT_TRUE(on_strand);
}

TEST_P(CallbackWait, ACancelledWaitCompletesWithFalseAndALaterEmitFindsNothing) {
  asio::cancellation_signal signal;
  std::optional<bool> result;
  bool on_strand = false;
  start(clocks().monotonic_now() + 1h, signal.slot(), result, on_strand);
  asio::post(strand, [&] { signal.emit(asio::cancellation_type::terminal); });
  // An hour's wait: only the cancellation ends it within the limit.
  io.run_for(10s);
  ASSERT_EQ(result, false) << "the cancellation did not end the wait";
  EXPECT_TRUE(on_strand);
  // The finished wait left nothing behind in the slot (a timer's handler would be used after
  // its timer is gone).
  signal.emit(asio::cancellation_type::terminal);
  io.restart();
  io.run_for(1s);
  EXPECT_EQ(result, false);
}

INSTANTIATE_TEST_SUITE_P(Clocks, CallbackWait,
                         ::testing::Values(CallbackWaitCase{"system", false},
                                           CallbackWaitCase{"fake", true}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(FakeClocks, ACallbackWaitEndsWhenAnAdvanceReachesItsDeadline) {
  asio::io_context io;
  auto clocks = std::make_shared<testing::FakeClocks>();
  std::optional<bool> result;
  clocks->wait_until(io.get_executor(), clocks->monotonic_now() + 30s, {},
                     [&](bool reached) { result = reached; });
  EXPECT_EQ(clocks->pending_sleeps(), 1u);
  clocks->advance(Duration::from_millis(29999));
  io.poll();
  EXPECT_FALSE(result.has_value());
  clocks->advance(Duration::from_millis(1));
  io.poll();
  EXPECT_EQ(result, true);
  EXPECT_EQ(clocks->pending_sleeps(), 0u);
}

TEST(AddClamped, SaturatesAtTheLargestTimePoint) {
  MonotonicTime t{1h};
  EXPECT_EQ(add_clamped(t, Duration::from_secs(2)), t + 2s);
  EXPECT_EQ(add_clamped(t, Duration::max()), MonotonicTime::max());
  EXPECT_EQ(add_clamped(MonotonicTime::max() - 1s, Duration::from_secs(5)), MonotonicTime::max());
}

class FakeClocksTest : public ::testing::Test {
 protected:
  asio::io_context io;
  std::shared_ptr<testing::FakeClocks> clocks = std::make_shared<testing::FakeClocks>();

  void TearDown() override { clocks.reset(); }  // before the io_context, as pending sleeps hold it
};

TEST_F(FakeClocksTest, SleepCompletesOnlyWhenAdvancedPastItsDeadline) {
  std::vector<std::pair<int, bool>> woke;
  auto sleeper = [&](int secs) -> asio::awaitable<void> {
    woke.emplace_back(secs, co_await clocks->sleep_for(Duration::from_secs(secs)));
  };
  asio::co_spawn(io, sleeper(10), asio::detached);
  asio::co_spawn(io, sleeper(3), asio::detached);
  io.poll();
  EXPECT_TRUE(woke.empty());
  EXPECT_EQ(clocks->pending_sleeps(), 2u);

  auto wall = clocks->wall_now();
  clocks->advance(Duration::from_millis(2999));
  io.poll();
  EXPECT_TRUE(woke.empty());
  clocks->advance(Duration::from_millis(1));
  io.poll();
  EXPECT_EQ(woke, (std::vector<std::pair<int, bool>>{{3, true}}));
  clocks->advance(Duration::from_secs(100));
  io.poll();
  EXPECT_EQ(woke, (std::vector<std::pair<int, bool>>{{3, true}, {10, true}}));
  EXPECT_EQ(clocks->wall_now(), wall + 103s);
  EXPECT_EQ(clocks->pending_sleeps(), 0u);
}

TEST_F(FakeClocksTest, AnElapsedDeadlineCompletesAtOnce) {
  std::optional<bool> result;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        result = co_await clocks->sleep_until(clocks->monotonic_now() - 1s);
      },
      asio::detached);
  io.poll();
  EXPECT_EQ(result, true);
}

TEST_F(FakeClocksTest, LosingSideOfARaceIsCancelled) {
  using namespace asio::experimental::awaitable_operators;
  std::optional<std::variant<bool, bool>> result;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        result = co_await (clocks->sleep_for(Duration::from_secs(5)) ||
                           clocks->sleep_for(Duration::from_secs(60)));
      },
      asio::detached);
  io.poll();
  EXPECT_EQ(clocks->pending_sleeps(), 2u);
  clocks->advance(Duration::from_secs(5));
  io.poll();
  ASSERT_TRUE(result.has_value());
  EXPECT_EQ(result->index(), 0u);
  EXPECT_EQ(clocks->pending_sleeps(), 0u);  // the 60 s sleep was withdrawn
}

TEST(FakeClocks, DriveSleepsOfTasksOnWorkerThreads) {
  auto clocks = std::make_shared<testing::FakeClocks>();
  auto runtime = Runtime::create({2, 4});
  ASSERT_TRUE(runtime.has_value());
  auto start = clocks->monotonic_now();
  auto done = spawn(
      **runtime,
      [](std::shared_ptr<testing::FakeClocks> clocks) -> asio::awaitable<MonotonicTime> {
        co_await clocks->sleep_for(Duration::from_secs(30));
        co_return clocks->monotonic_now();
      }(clocks),
      asio::use_future);
  clocks->wait_until_sleeping(1);
  clocks->advance(Duration::from_secs(30));
  EXPECT_EQ(done.get(), start + 30s);
}

}  // namespace
}  // namespace kestro
