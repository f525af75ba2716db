#pragma once
// Captures the lines of the process-wide logger for a test's lifetime.
//
//   testing::LogCapture logs(log::LevelFilter::Trace, clocks);
//   code_that_logs();
//   EXPECT_THAT(logs.lines(), ElementsAre("2026-03-01T00:00:00.000000Z WARN kestro_types - x"));

#include <memory>
#include <string>
#include <vector>

#include "base/clock.hpp"
#include "base/logging.hpp"

namespace kestro::testing {

class LogCapture {
 public:
  // Installs itself as the only sink with the given threshold; timestamps come from `clocks`
  // (the system clocks when null). The destructor uninstalls the logger.
  explicit LogCapture(log::LevelFilter level = log::LevelFilter::Trace,
                      std::shared_ptr<const Clocks> clocks = nullptr);
  ~LogCapture();
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  // Every line written so far, without its line feed.
  std::vector<std::string> lines() const;
  // Everything written so far, exactly as a file would receive it.
  std::string text() const;
  void clear();

 private:
  class Sink;
  std::shared_ptr<Sink> sink_;
};

}  // namespace kestro::testing
