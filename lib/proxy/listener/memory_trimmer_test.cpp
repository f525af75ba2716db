#include "proxy/listener/memory_trimmer.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>

#include "testing/fake_clocks.hpp"

namespace kestro::proxy {
namespace {

class Trimming : public ::testing::Test {
 protected:
  boost::asio::io_context io;
  std::shared_ptr<kestro::testing::FakeClocks> clocks =
      std::make_shared<kestro::testing::FakeClocks>();
  int trimmed = 0;
  std::shared_ptr<MemoryTrimmer> trimmer =
      std::make_shared<MemoryTrimmer>(io.get_executor(), clocks,
                                      MemoryTrimOptions{.burst = 100,
                                                        .low_water = 10,
                                                        .min_interval = Duration::from_secs(30),
                                                        .settle = Duration{},
                                                        .before_trim = {}},
                                      [this] { ++trimmed; });

  // Runs what is ready (an io_context that ran out of work stops until restarted).
  void run_ready() {
    io.restart();
    io.poll();
  }

  // Opens connections up to `to`, then closes them down to `down_to`, as the listener reports.
  void burst(size_t to, size_t down_to) {
    for (size_t live = 1; live <= to; ++live) trimmer->connections_changed(live);
    for (size_t live = to; live-- > down_to;) trimmer->connections_changed(live);
    run_ready();
  }

  ~Trimming() override {
    run_ready();
    clocks.reset();
  }
};

TEST_F(Trimming, OnceWhenABurstHasClosed) {
  struct Case {
    const char* name;
    size_t peak;
    size_t down_to;
    int trims;
  };
  const Case cases[] = {
      {"a burst closed to the low-water mark", 100, 10, 1},
      {"a burst closed entirely", 5000, 0, 1},
      {"a burst still above the low-water mark", 5000, 11, 0},
      {"fewer connections than a burst", 99, 0, 0},
  };
  for (const Case& c : cases) {
    boost::asio::io_context local;
    int count = 0;
    auto t =
        std::make_shared<MemoryTrimmer>(local.get_executor(), clocks,
                                        MemoryTrimOptions{.burst = 100,
                                                          .low_water = 10,
                                                          .min_interval = Duration::from_secs(30),
                                                          .settle = Duration{},
                                                          .before_trim = {}},
                                        [&count] { ++count; });
    for (size_t live = 1; live <= c.peak; ++live) t->connections_changed(live);
    for (size_t live = c.peak; live-- > c.down_to;) t->connections_changed(live);
    local.poll();
    EXPECT_EQ(count, c.trims) << c.name;
    EXPECT_EQ(t->trims(), static_cast<uint64_t>(c.trims)) << c.name;
  }
}

TEST_F(Trimming, NotPerRequestAfterTheBurst) {
  burst(200, 0);
  ASSERT_EQ(trimmed, 1);
  // Connections that come and go one at a time afterwards never trim.
  for (int i = 0; i < 1000; ++i) {
    trimmer->connections_changed(1);
    trimmer->connections_changed(0);
  }
  clocks->advance(Duration::from_secs(3600));
  run_ready();
  EXPECT_EQ(trimmed, 1);
}

TEST_F(Trimming, ASecondBurstTooSoonIsTrimmedOnceTheIntervalHasPassed) {
  burst(200, 0);
  ASSERT_EQ(trimmed, 1);
  clocks->advance(Duration::from_secs(10));
  burst(300, 0);
  burst(300, 5);  // a third burst within the interval is the same pending trim
  EXPECT_EQ(trimmed, 1);
  EXPECT_EQ(clocks->pending_sleeps(), 1u);
  clocks->advance(Duration::from_secs(19));
  run_ready();
  EXPECT_EQ(trimmed, 1);
  clocks->advance(Duration::from_secs(1));
  run_ready();
  EXPECT_EQ(trimmed, 2);
  // After the interval, a burst trims at once again.
  clocks->advance(Duration::from_secs(30));
  burst(150, 3);
  EXPECT_EQ(trimmed, 3);
}

// What is kept idle for reuse (the upstream pool) is let go just before each trim, so that its
// memory goes back with the rest; never without a trim.
// The trim comes a moment after the burst has fallen to the low-water mark, once the rest of its
// closes are done, and still at most once per interval.
TEST_F(Trimming, WaitsForTheBurstToSettle) {
  int count = 0;
  auto t =
      std::make_shared<MemoryTrimmer>(io.get_executor(), clocks,
                                      MemoryTrimOptions{.burst = 100,
                                                        .low_water = 10,
                                                        .min_interval = Duration::from_secs(30),
                                                        .settle = Duration::from_secs(2),
                                                        .before_trim = {}},
                                      [&count] { ++count; });
  auto close_a_burst = [&] {
    for (size_t live = 1; live <= 200; ++live) t->connections_changed(live);
    for (size_t live = 200; live-- > 0;) t->connections_changed(live);
    run_ready();
  };
  close_a_burst();
  EXPECT_EQ(count, 0) << "trimmed while the burst was still closing";
  clocks->advance(Duration::from_secs(1));
  run_ready();
  EXPECT_EQ(count, 0);
  clocks->advance(Duration::from_secs(1));
  run_ready();
  EXPECT_EQ(count, 1);
  // The next burst, well within the interval: the interval decides.
  clocks->advance(Duration::from_secs(5));
  close_a_burst();
  clocks->advance(Duration::from_secs(24));
  run_ready();
  EXPECT_EQ(count, 1);
  clocks->advance(Duration::from_secs(1));
  run_ready();
  EXPECT_EQ(count, 2);
}

TEST_F(Trimming, LetsGoOfWhatIsKeptIdleJustBeforeEachTrim) {
  std::vector<std::string> steps;
  auto t = std::make_shared<MemoryTrimmer>(
      io.get_executor(), clocks,
      MemoryTrimOptions{.burst = 100,
                        .low_water = 10,
                        .min_interval = Duration::from_secs(30),
                        .settle = Duration{},
                        .before_trim = [&steps] { steps.push_back("release"); }},
      [&steps] { steps.push_back("trim"); });
  for (size_t live = 1; live <= 99; ++live) t->connections_changed(live);
  for (size_t live = 99; live-- > 0;) t->connections_changed(live);
  run_ready();
  EXPECT_TRUE(steps.empty()) << "no burst, nothing let go";
  for (size_t live = 1; live <= 200; ++live) t->connections_changed(live);
  for (size_t live = 200; live-- > 0;) t->connections_changed(live);
  run_ready();
  EXPECT_EQ(steps, (std::vector<std::string>{"release", "trim"}));
}

}  // namespace
}  // namespace kestro::proxy
