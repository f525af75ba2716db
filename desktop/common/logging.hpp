#pragma once
// The daemons' log files: the process logger that the two daemon commands install, writing one
// line per accepted record to a file in the logs directory that is rotated to a single ".1"
// companion once it holds more than 10,000,000 bytes.

#include <spdlog/details/null_mutex.h>
#include <spdlog/sinks/base_sink.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.hpp"
#include "base/logging.hpp"
#include "types/enumerations.hpp"

namespace kestro::desktop {

inline constexpr std::string_view kProxyDaemonLogFile = "proxy-daemon.log";
inline constexpr std::string_view kCredentialDaemonLogFile = "credential-daemon.log";
inline constexpr uint64_t kLogRotationThreshold = 10'000'000;

// The targets under which the HTTP/2 layer (the control-plane gRPC transport) and the TLS layer
// log; their records are capped at WARN and INFO.
inline constexpr std::string_view kHttp2LogTarget = "h2";
inline constexpr std::string_view kTlsLogTarget = "tls";

// An append-only file with a counted size: its size when opened plus every line written since.
// Before a line is written, a count above the threshold rotates the file: the ".1" file (and any
// other numbered companion) is removed, the file renamed to "<name>.1" and a new one opened.
// Lines land whole in one file. A logging thread never waits for another's write: while one
// thread writes, lines logged meanwhile are queued and that thread writes them next, in one
// write, before it returns (with the threshold still tested before each line). Nothing here ever
// fails the code that logs: a line that cannot be written is lost.
class RotatingFileSink final : public spdlog::sinks::base_sink<spdlog::details::null_mutex> {
 public:
  RotatingFileSink(std::filesystem::path path, uint64_t threshold = kLogRotationThreshold);
  ~RotatingFileSink() override;

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override;
  void flush_() override {}

 private:
  void open_file();
  bool rotate();
  // Writes lines (`ends`: the offset past each one), rotating before a line where needed. Only
  // the thread that is writing calls it.
  void write_lines(const std::string& lines, const std::vector<size_t>& ends);

  std::filesystem::path path_;
  uint64_t threshold_;
  int fd_ = -1;
  uint64_t counted_ = 0;
  std::mutex mutex_;  // the queued lines and `writing_`
  std::string queued_;
  std::vector<size_t> queued_ends_;
  bool writing_ = false;
};

// The log configuration of a daemon: the base level with the two layer caps, the rotating file.
log::LoggerConfig file_logging_config(std::filesystem::path path, types::LogLevel level,
                                      std::shared_ptr<const Clocks> clocks = nullptr);

// Installs that logger as the process's only logger.
void init_file_logging(std::filesystem::path path, types::LogLevel level);

}  // namespace kestro::desktop
