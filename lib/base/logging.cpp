#include "base/logging.hpp"

#include <mutex>

#include <spdlog/details/log_msg.h>
#include <spdlog/formatter.h>

#include "base/task_context.hpp"

namespace kestro::log {

namespace {

// The sinks receive finished lines; this formatter only adds the line end.
class LineFormatter final : public spdlog::formatter {
 public:
  void format(const spdlog::details::log_msg& msg, spdlog::memory_buf_t& dest) override {
    dest.append(msg.payload.data(), msg.payload.data() + msg.payload.size());
    dest.push_back('\n');
  }
  std::unique_ptr<spdlog::formatter> clone() const override {
    return std::make_unique<LineFormatter>();
  }
};

struct State {
  std::vector<spdlog::sink_ptr> sinks;
  std::shared_ptr<const Clocks> clocks;
  std::vector<TargetCap> caps;
};

bool capped(const State& state, Level level, std::string_view target) {
  for (const TargetCap& cap : state.caps) {
    std::string_view prefix = cap.prefix;
    bool below = target.starts_with(prefix) &&
                 (target.size() == prefix.size() || target.substr(prefix.size()).starts_with("::"));
    if (below && static_cast<uint8_t>(level) > static_cast<uint8_t>(cap.max)) return true;
  }
  return false;
}

// Replaced as a whole by `install`; writers take a snapshot, so a replacement never races a write.
std::atomic<std::shared_ptr<const State>> state{std::make_shared<const State>()};

spdlog::level::level_enum spdlog_level(Level level) {
  switch (level) {
    case Level::Error:
      return spdlog::level::err;
    case Level::Warn:
      return spdlog::level::warn;
    case Level::Info:
      return spdlog::level::info;
    case Level::Debug:
      return spdlog::level::debug;
    case Level::Trace:
      return spdlog::level::trace;
  }
  return spdlog::level::trace;
}

void append_two(fmt::memory_buffer& out, unsigned v) {
  out.push_back(static_cast<char>('0' + v / 10));
  out.push_back(static_cast<char>('0' + v % 10));
}

void append_timestamp(fmt::memory_buffer& out, SystemTime time) {
  using namespace std::chrono;
  auto micros = time_point_cast<microseconds>(time);
  auto day = floor<days>(micros);
  year_month_day ymd{day};
  hh_mm_ss hms{micros - day};
  fmt::format_to(std::back_inserter(out), "{:04}-", static_cast<int>(ymd.year()));
  append_two(out, static_cast<unsigned>(ymd.month()));
  out.push_back('-');
  append_two(out, static_cast<unsigned>(ymd.day()));
  out.push_back('T');
  append_two(out, static_cast<unsigned>(hms.hours().count()));
  out.push_back(':');
  append_two(out, static_cast<unsigned>(hms.minutes().count()));
  out.push_back(':');
  append_two(out, static_cast<unsigned>(hms.seconds().count()));
  fmt::format_to(std::back_inserter(out), ".{:06}Z", hms.subseconds().count());
}

}  // namespace

std::string_view level_name(Level level) noexcept {
  switch (level) {
    case Level::Error:
      return "ERROR";
    case Level::Warn:
      return "WARN";
    case Level::Info:
      return "INFO";
    case Level::Debug:
      return "DEBUG";
    case Level::Trace:
      return "TRACE";
  }
  return "TRACE";
}

void install(LoggerConfig config) {
  for (auto& sink : config.sinks) {
    sink->set_formatter(std::make_unique<LineFormatter>());
    sink->set_level(spdlog::level::trace);
  }
  auto next = std::make_shared<const State>(
      State{std::move(config.sinks), config.clocks ? std::move(config.clocks) : system_clocks(),
            std::move(config.caps)});
  uint8_t level = next->sinks.empty() ? 0 : static_cast<uint8_t>(config.level);
  state.store(std::move(next));
  detail::max_level.store(level, std::memory_order_relaxed);
}

void uninstall() { install({}); }

LevelFilter max_level() noexcept {
  return static_cast<LevelFilter>(detail::max_level.load(std::memory_order_relaxed));
}

void format_line(fmt::memory_buffer& out, SystemTime time, Level level, std::string_view target,
                 uint64_t task_id, fmt::string_view format, fmt::format_args args) {
  append_timestamp(out, time);
  out.push_back(' ');
  std::string_view name = level_name(level);
  out.append(name.data(), name.data() + name.size());
  out.push_back(' ');
  out.append(target.data(), target.data() + target.size());
  if (task_id != 0) fmt::format_to(std::back_inserter(out), " [{}]", task_id);
  out.append(std::string_view(" - "));
  fmt::vformat_to(std::back_inserter(out), format, args);
}

void write(Level level, std::string_view target, fmt::string_view format, fmt::format_args args) {
  std::shared_ptr<const State> current = state.load();
  if (current->sinks.empty() || capped(*current, level, target)) return;
  const TaskContext* task = current_task();
  fmt::memory_buffer line;
  format_line(line, current->clocks->wall_now(), level, target, task ? task->id : 0, format, args);
  spdlog::details::log_msg msg(spdlog::log_clock::now(), spdlog::source_loc{},
                               spdlog::string_view_t(target.data(), target.size()),
                               spdlog_level(level),
                               spdlog::string_view_t(line.data(), line.size()));
  for (const auto& sink : current->sinks) sink->log(msg);
}

}  // namespace kestro::log
