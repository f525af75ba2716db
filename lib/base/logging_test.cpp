#include "base/logging.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/task_context.hpp"
#include "testing/fake_clocks.hpp"
#include "testing/log_capture.hpp"

namespace kestro::log {
namespace {

using namespace std::chrono;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

constexpr Target kRefresh{"kestro_desktop::credential_refresh"};

std::shared_ptr<testing::FakeClocks> clocks_at(SystemTime time) {
  auto clocks = std::make_shared<testing::FakeClocks>();
  clocks->set_wall(time);
  return clocks;
}

const SystemTime kMarch1 = sys_days{year{2026} / March / 1} + 8h + 5min + 9s + 120us;

TEST(Logging, LineCarriesTheTaskIdOnlyInsideATask) {
  testing::LogCapture logs(LevelFilter::Info, clocks_at(kMarch1));
  kRefresh.info("x");
  TaskContext task{17, nullptr};
  {
    TaskContextGuard guard(&task);
    kRefresh.info("x");
  }
  kRefresh.warn("{} and {}", 1, "two");
  EXPECT_THAT(logs.lines(),
              ElementsAre("2026-03-01T08:05:09.000120Z INFO kestro_desktop::credential_refresh - x",
                          "2026-03-01T08:05:09.000120Z INFO kestro_desktop::credential_refresh "
                          "[17] - x",
                          "2026-03-01T08:05:09.000120Z WARN kestro_desktop::credential_refresh - "
                          "1 and two"));
  EXPECT_EQ(logs.text().back(), '\n');
}

TEST(Logging, TimestampKeepsSixFractionalDigits) {
  struct Case {
    SystemTime time;
    std::string expected;
  };
  const Case cases[] = {
      {sys_days{year{2026} / March / 1}, "2026-03-01T00:00:00.000000Z"},
      // Below a microsecond is cut off, not rounded.
      {sys_days{year{1999} / December / 31} + 23h + 59min + 59s + 999999999ns,
       "1999-12-31T23:59:59.999999Z"},
      {sys_days{year{2024} / February / 29} + 12h + 1ms, "2024-02-29T12:00:00.001000Z"},
  };
  for (const auto& c : cases) {
    testing::LogCapture logs(LevelFilter::Error, clocks_at(c.time));
    Target{"t"}.error("m");
    EXPECT_THAT(logs.lines(), ElementsAre(c.expected + " ERROR t - m"));
  }
}

// Counts how often it is formatted.
struct Probe {
  int* formatted;
};

}  // namespace
}  // namespace kestro::log

template <>
struct fmt::formatter<kestro::log::Probe> : fmt::formatter<std::string_view> {
  auto format(const kestro::log::Probe& p, fmt::format_context& ctx) const {
    ++*p.formatted;
    return fmt::formatter<std::string_view>::format("probe", ctx);
  }
};

namespace kestro::log {
namespace {

TEST(Logging, ThresholdAdmitsItsSeverityAndTheMoreSevereOnes) {
  const Level all[] = {Level::Error, Level::Warn, Level::Info, Level::Debug, Level::Trace};
  struct Case {
    LevelFilter filter;
    size_t admitted;  // how many of `all`, most severe first
  };
  const Case cases[] = {{LevelFilter::Off, 0},  {LevelFilter::Error, 1}, {LevelFilter::Warn, 2},
                        {LevelFilter::Info, 3}, {LevelFilter::Debug, 4}, {LevelFilter::Trace, 5}};
  for (const auto& c : cases) {
    testing::LogCapture logs(c.filter);
    int formatted = 0;
    for (Level level : all) Target{"t"}.log(level, "{}", Probe{&formatted});
    EXPECT_EQ(logs.lines().size(), c.admitted) << static_cast<int>(c.filter);
    // A record below the threshold is never formatted.
    EXPECT_EQ(formatted, static_cast<int>(c.admitted)) << static_cast<int>(c.filter);
  }
}

TEST(Logging, NothingIsWrittenWithoutALogger) {
  EXPECT_EQ(max_level(), LevelFilter::Off);
  EXPECT_FALSE(enabled(Level::Error));
  {
    testing::LogCapture logs(LevelFilter::Trace);
    EXPECT_TRUE(enabled(Level::Trace));
  }
  // The capture uninstalls the logger again.
  EXPECT_FALSE(enabled(Level::Error));
  testing::LogCapture logs(LevelFilter::Trace);
  install({LevelFilter::Trace, {}, nullptr});  // a threshold without sinks admits nothing
  EXPECT_FALSE(enabled(Level::Error));
  Target{"t"}.error("lost");
  EXPECT_THAT(logs.lines(), IsEmpty());
}

}  // namespace
}  // namespace kestro::log
