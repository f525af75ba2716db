// Pause detection on the fake clocks: the one-second tick, the strict 65 s threshold measured on
// the boot clock (a machine suspend stops the monotonic clock but not the boot clock), the flag
// that stays until taken, and the wait of the task that started last.
#include "controlplane/transport/pause_detection.hpp"

#include <time.h>

#include <chrono>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "fake_clocks.hpp"

namespace kestro::controlplane {
namespace {

namespace asio = boost::asio;
using testing::FakeClocks;

class PauseDetectionTest : public ::testing::Test {
 protected:
  void TearDown() override {
    // A pending tick holds its coroutine: end the task, then let the io_context finish it.
    stop_.emit(asio::cancellation_type::terminal);
    settle();
    clocks_.reset();
  }

  void start(uint64_t wait_secs) {
    asio::co_spawn(io_, detector_.run(wait_secs),
                   asio::bind_cancellation_slot(stop_.slot(), asio::detached));
    settle();
  }
  void settle() {
    io_.restart();
    io_.poll();
  }
  // Real ticks: the monotonic clock moves by `seconds`, one tick per second.
  void tick(int seconds = 1) {
    for (int i = 0; i < seconds; ++i) {
      clocks_->advance(Duration::from_secs(1));
      settle();
    }
  }

  asio::io_context io_;
  std::shared_ptr<FakeClocks> clocks_ = std::make_shared<FakeClocks>();
  PauseDetector detector_{clocks_};
  asio::cancellation_signal stop_;
};

TEST_F(PauseDetectionTest, NeverStartedNeverPausedAndTheFirstInstantIsTakenAtStart) {
  EXPECT_FALSE(detector_.started());
  EXPECT_EQ(detector_.wait_secs(), 1u);
  EXPECT_FALSE(detector_.pause_detected());
  clocks_->suspend(Duration::from_secs(600));
  clocks_->advance(Duration::from_secs(600));
  EXPECT_FALSE(detector_.pause_detected());
  EXPECT_FALSE(detector_.take_pause_detected());

  // The checks before the start made no instant: twenty minutes later the started detector
  // measures from its own first use, not from the first question asked.
  start(5);
  EXPECT_TRUE(detector_.started());
  EXPECT_EQ(detector_.wait_secs(), 5u);
  EXPECT_EQ(clocks_->pending_sleeps(), 1u);
  EXPECT_FALSE(detector_.pause_detected());
  tick(3);
  EXPECT_FALSE(detector_.pause_detected());
}

TEST_F(PauseDetectionTest, TheThresholdIsStrictlyAboveSixtyFiveSecondsSinceTheLastTick) {
  struct Case {
    const char* name;
    Duration gap;
    bool paused;
  };
  const Case cases[] = {
      {"64 s", Duration::from_secs(64), false},
      {"65 s", Duration::from_secs(65), false},
      {"65 s + 1 ns", Duration::from_secs(65).saturating_add(Duration::from_nanos(1)), true},
      {"70 s", Duration::from_secs(70), true},
      {"a day", Duration::from_secs(86400), true},
  };
  start(1);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    tick();  // the instant is now
    ASSERT_FALSE(detector_.pause_detected());
    clocks_->suspend(c.gap);
    EXPECT_EQ(detector_.pause_detected(), c.paused);
    // The first tick after resuming (one monotonic second later) sees the gap plus that second.
    tick();
    const bool flagged = detector_.take_pause_detected();
    EXPECT_EQ(flagged, c.gap.saturating_add(Duration::from_secs(1)) > Duration::from_secs(65));
  }
}

TEST_F(PauseDetectionTest, ASuspendShowsAtOnceAndTheFlagStaysUntilTaken) {
  start(5);
  tick(10);
  // Suspended for 70 s: the monotonic clock and the tick stood still, the boot clock did not.
  clocks_->suspend(Duration::from_secs(70));
  EXPECT_EQ(clocks_->pending_sleeps(), 1u);
  EXPECT_TRUE(detector_.pause_detected()) << "seen before the task has ticked again";
  EXPECT_FALSE(detector_.take_pause_detected()) << "no tick has set the flag yet";

  // The next tick sets the flag and resets the instant; the flag alone keeps the pause.
  tick();
  EXPECT_TRUE(detector_.pause_detected());
  tick(30);
  EXPECT_TRUE(detector_.pause_detected()) << "a reader that does not take the flag leaves it";
  EXPECT_TRUE(detector_.pause_detected());
  EXPECT_TRUE(detector_.take_pause_detected());
  EXPECT_FALSE(detector_.pause_detected());
  // Taking a clear flag answers false and changes nothing.
  EXPECT_FALSE(detector_.take_pause_detected());
  EXPECT_FALSE(detector_.pause_detected());
}

TEST_F(PauseDetectionTest, AGapOnTheMonotonicClockAloneCountsToo) {
  // A process stopped (not the machine) misses ticks on both clocks alike: one long advance.
  start(1);
  tick();
  clocks_->advance(Duration::from_secs(66));
  settle();  // the one overdue tick runs now and sees the gap
  EXPECT_TRUE(detector_.take_pause_detected());
  EXPECT_FALSE(detector_.pause_detected());
}

TEST_F(PauseDetectionTest, TheTaskThatStartedLastSetsTheWaitAndCancellationEndsTheTask) {
  start(5);
  EXPECT_EQ(detector_.wait_secs(), 5u);
  asio::cancellation_signal second_stop;
  asio::co_spawn(io_, detector_.run(7),
                 asio::bind_cancellation_slot(second_stop.slot(), asio::detached));
  settle();
  EXPECT_EQ(detector_.wait_secs(), 7u);
  EXPECT_EQ(clocks_->pending_sleeps(), 2u);
  tick(2);
  EXPECT_FALSE(detector_.pause_detected()) << "two tasks ticking are no pause";

  second_stop.emit(asio::cancellation_type::terminal);
  settle();
  EXPECT_EQ(clocks_->pending_sleeps(), 1u);
  EXPECT_EQ(detector_.wait_secs(), 7u);
  EXPECT_TRUE(detector_.started()) << "never reset";
}

TEST(PauseDetectionProcess, ThisProgramNeverStartsTheDetector) {
  // Nothing in the library starts the process detector: the request handler never pauses and
  // waits the initial second if asked.
  EXPECT_FALSE(process_pause_detector().started());
  EXPECT_FALSE(pause_detected());
  EXPECT_FALSE(take_pause_detected());
  EXPECT_EQ(pause_wait_secs(), 1u);
}

TEST(PauseDetectionClock, TheSystemBootClockCountsWhatTheMonotonicOneCounts) {
  // Awake, both move together; the boot clock is never behind the monotonic one.
  auto clocks = system_clocks();
  const auto boot = clocks->boot_now().time_since_epoch();
  const auto mono = clocks->monotonic_now().time_since_epoch();
  EXPECT_GE(boot + std::chrono::milliseconds(50), mono);
  timespec ts{};
  ASSERT_EQ(clock_gettime(CLOCK_BOOTTIME, &ts), 0);
  const auto direct = std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec);
  EXPECT_LE(std::chrono::abs(std::chrono::duration_cast<std::chrono::nanoseconds>(direct - boot)),
            std::chrono::seconds(1));
}

}  // namespace
}  // namespace kestro::controlplane
