#include "desktop/common/logging.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <spdlog/pattern_formatter.h>

#include <fstream>
#include <set>
#include <sstream>
#include <thread>

#include "testing/fake_clocks.hpp"

namespace kestro::desktop {
namespace {

namespace fs = std::filesystem;

struct TempDir {
  fs::path path;
  TempDir() {
    char tmpl[] = "/tmp/jxd-log-XXXXXX";
    path = mkdtemp(tmpl);
  }
  ~TempDir() { fs::remove_all(path); }
};

std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

struct Uninstall {
  ~Uninstall() { log::uninstall(); }
};

TEST(DaemonLogFile, LevelsAndLayerCaps) {
  struct Case {
    types::LogLevel level;
    std::string expected;  // one letter per written record, in order
  } cases[] = {
      // Records: app INFO, app DEBUG, h2 WARN, h2 INFO, h2::codec TRACE, tls INFO, tls DEBUG,
      // app ERROR, h2x INFO (not the HTTP/2 layer).
      {types::LogLevel::Info, "a c f h i"},
      {types::LogLevel::Warn, "c h"},
      {types::LogLevel::Trace, "a b c f h i"},
      {types::LogLevel::Error, "h"},
      {types::LogLevel::Off, ""},
  };
  for (const Case& c : cases) {
    TempDir dir;
    fs::path file = dir.path / "Logs" / "proxy-daemon.log";
    {
      Uninstall guard;
      log::install(file_logging_config(file, c.level));
      log::Target app{"kestro_desktop::proxy_daemon"}, h2{"h2"}, codec{"h2::codec"}, tls{"tls"},
          other{"h2x"};
      app.info("a");
      app.debug("b");
      h2.warn("c");
      h2.info("d");
      codec.trace("e");
      tls.info("f");
      tls.debug("g");
      app.error("h");
      other.info("i");
    }
    ASSERT_TRUE(fs::exists(file));  // created at installation, even when nothing is written
    std::string written;
    std::istringstream lines(slurp(file));
    for (std::string line; std::getline(lines, line);) {
      if (!written.empty()) written += ' ';
      written += line.substr(line.rfind(' ') + 1);
    }
    EXPECT_EQ(written, c.expected) << static_cast<int>(c.level);
  }
}

TEST(DaemonLogFile, LineFormat) {
  TempDir dir;
  fs::path file = dir.path / "credential-daemon.log";
  auto clocks = std::make_shared<testing::FakeClocks>();
  clocks->set_wall(
      SystemTime(std::chrono::microseconds(1772352309000120)));  // 2026-03-01T08:05:09.000120Z
  {
    Uninstall guard;
    log::install(file_logging_config(file, types::LogLevel::Info, clocks));
    log::Target{"kestro_desktop::credential_refresh"}.info("x");
  }
  EXPECT_EQ(slurp(file),
            "2026-03-01T08:05:09.000120Z INFO kestro_desktop::credential_refresh - x\n");
}

TEST(DaemonLogFile, RotatesOnlyAfterTheThresholdIsPassed) {
  TempDir dir;
  fs::path file = dir.path / "proxy-daemon.log";
  fs::path rotated = dir.path / "proxy-daemon.log.1";
  {
    std::ofstream(file) << std::string(100, 'x');  // exactly the threshold
    std::ofstream(dir.path / "proxy-daemon.log.2") << "old";
  }
  spdlog::details::log_msg msg;
  auto write_line = [&](RotatingFileSink& sink, std::string_view text) {
    msg.payload = spdlog::string_view_t(text.data(), text.size());
    sink.log(msg);
  };
  {
    RotatingFileSink sink(file, 100);
    sink.set_formatter(
        std::make_unique<spdlog::pattern_formatter>("%v", spdlog::pattern_time_type::utc, ""));
    write_line(sink, "first\n");  // 100 counted: not above the threshold
    EXPECT_FALSE(fs::exists(rotated));
    EXPECT_EQ(fs::file_size(file), 106u);
    write_line(sink, "second\n");  // 106 counted: rotate first
    EXPECT_EQ(slurp(rotated), std::string(100, 'x') + "first\n");
    EXPECT_EQ(slurp(file), "second\n");
    EXPECT_FALSE(fs::exists(dir.path / "proxy-daemon.log.2"));
    for (int i = 0; i < 20; ++i) write_line(sink, "0123456789\n");
  }
  // After several rotations only the most recent rotated content remains beside the file.
  std::set<std::string> names;
  for (const auto& e : fs::directory_iterator(dir.path)) names.insert(e.path().filename());
  EXPECT_EQ(names, (std::set<std::string>{"proxy-daemon.log", "proxy-daemon.log.1"}));
  EXPECT_GT(fs::file_size(rotated), 100u);
}

TEST(DaemonLogFile, AnOversizedFileIsRotatedBeforeTheFirstLine) {
  TempDir dir;
  fs::path file = dir.path / "credential-daemon.log";
  { std::ofstream(file) << ""; }
  fs::resize_file(file, 12'000'000);
  {
    Uninstall guard;
    log::install(file_logging_config(file, types::LogLevel::Info));
    log::Target{"t"}.info("after");
  }
  EXPECT_EQ(fs::file_size(dir.path / "credential-daemon.log.1"), 12'000'000u);
  EXPECT_NE(slurp(file).find("INFO t - after\n"), std::string::npos);
}

TEST(DaemonLogFile, ConcurrentWritersLoseAndTearNoLine) {
  TempDir dir;
  fs::path file = dir.path / "proxy-daemon.log";
  constexpr int kThreads = 8, kLines = 2000;
  // One rotation: the lines fill the current file and its rotated companion.
  constexpr uint64_t kLineSize = 40;
  auto sink = std::make_shared<RotatingFileSink>(file, kThreads * kLines * kLineSize * 6 / 10);
  {
    Uninstall guard;
    log::LoggerConfig config;
    config.level = log::LevelFilter::Info;
    config.sinks.push_back(sink);
    log::install(std::move(config));
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([t] {
        for (int i = 0; i < kLines; ++i) log::Target{"w"}.info("{:02}-{:06}", t, i);
      });
    }
    for (auto& th : threads) th.join();
  }
  sink.reset();
  std::set<std::string> seen;
  for (const fs::path& p : {dir.path / "proxy-daemon.log.1", file}) {
    std::istringstream lines(slurp(p));
    for (std::string line; std::getline(lines, line);) {
      ASSERT_NE(line.find(" INFO w - "), std::string::npos) << line;
      std::string tail = line.substr(line.rfind(' ') + 1);
      ASSERT_EQ(tail.size(), 9u) << line;
      EXPECT_TRUE(seen.insert(tail).second) << tail;
    }
  }
  EXPECT_EQ(seen.size(), static_cast<size_t>(kThreads * kLines));
}

}  // namespace
}  // namespace kestro::desktop
