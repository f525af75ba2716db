#pragma once
// The process's one logging facade. Every record has a severity, a target (the emitting module's
// path, `kestro_types`, `kestro_types::signing`, ...) and a message; an accepted record becomes
// one line:
//
//   2026-03-01T08:05:09.000120Z INFO kestro_desktop::credential_refresh [17] - message
//
// with the UTC time in RFC 3339 form with microseconds, the severity in upper case, the target,
// the id of the running task in brackets (left out, with its space, outside a task) and the
// message. Lines go to spdlog sinks; nothing is written until a process installs a sink and a
// level, so shared code run without a logger costs one level comparison per record.
//
// The level test comes before any formatting: a record below the threshold formats nothing.

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>
#include <spdlog/sinks/sink.h>

#include "base/clock.hpp"

namespace kestro::log {

// The severity of a record, on the threshold scale (error 1 is the most severe).
enum class Level : uint8_t { Error = 1, Warn = 2, Info = 3, Debug = 4, Trace = 5 };

// The threshold: a record is written when its severity number is at most the filter's number.
// Off (0) admits nothing, Trace (5) everything.
enum class LevelFilter : uint8_t { Off = 0, Error = 1, Warn = 2, Info = 3, Debug = 4, Trace = 5 };

// "ERROR", "WARN", "INFO", "DEBUG", "TRACE".
std::string_view level_name(Level level) noexcept;

namespace detail {
inline std::atomic<uint8_t> max_level{0};
}  // namespace detail

inline bool enabled(Level level) noexcept {
  return static_cast<uint8_t>(level) <= detail::max_level.load(std::memory_order_relaxed);
}

// The process-wide logger: its threshold, its sinks and the clock its timestamps come from.
// A ceiling for the records of one layer: targets equal to `prefix` or below it ("prefix::...")
// are written only down to `max`, whatever the threshold. Caps only ever lower the threshold.
struct TargetCap {
  std::string prefix;
  LevelFilter max = LevelFilter::Off;
};

struct LoggerConfig {
  LevelFilter level = LevelFilter::Off;
  std::vector<spdlog::sink_ptr> sinks;
  std::shared_ptr<const Clocks> clocks;  // null: the system clocks
  std::vector<TargetCap> caps{};
};

// Replaces the process-wide logger. Each sink receives finished lines: `install` gives it a
// formatter that writes the line followed by a line feed.
void install(LoggerConfig config);
// Restores the initial state: no sinks, threshold off.
void uninstall();
LevelFilter max_level() noexcept;

// Builds the line of a record (without its line feed). `task_id` 0 means outside any task.
void format_line(fmt::memory_buffer& out, SystemTime time, Level level, std::string_view target,
                 uint64_t task_id, fmt::string_view format, fmt::format_args args);

// Writes a record whose level has been found enabled; the task id comes from the current task.
void write(Level level, std::string_view target, fmt::string_view format, fmt::format_args args);

// A log target: `constexpr log::Target kLog{"kestro_types"}; kLog.warn("x {}", y);`
class Target {
 public:
  constexpr explicit Target(std::string_view name) : name_(name) {}
  constexpr std::string_view name() const { return name_; }

  template <class... Args>
  void log(Level level, fmt::format_string<Args...> format, Args&&... args) const {
    if (!enabled(level)) return;
    write(level, name_, format, fmt::make_format_args(args...));
  }
  template <class... Args>
  void error(fmt::format_string<Args...> format, Args&&... args) const {
    log(Level::Error, format, std::forward<Args>(args)...);
  }
  template <class... Args>
  void warn(fmt::format_string<Args...> format, Args&&... args) const {
    log(Level::Warn, format, std::forward<Args>(args)...);
  }
  template <class... Args>
  void info(fmt::format_string<Args...> format, Args&&... args) const {
    log(Level::Info, format, std::forward<Args>(args)...);
  }
  template <class... Args>
  void debug(fmt::format_string<Args...> format, Args&&... args) const {
    log(Level::Debug, format, std::forward<Args>(args)...);
  }
  template <class... Args>
  void trace(fmt::format_string<Args...> format, Args&&... args) const {
    log(Level::Trace, format, std::forward<Args>(args)...);
  }

 private:
  std::string_view name_;
};

}  // namespace kestro::log
