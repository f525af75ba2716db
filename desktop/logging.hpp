#pragma once
// The daemons' log files: the process logger that the two daemon commands install, writing one
// line per accepted record to a file in the logs directory that is rotated to a single ".1"
// companion once it holds more than 10,000,000 bytes.

#include <spdlog/sinks/base_sink.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string_view>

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
// Writing, the threshold test and the rotation hold one lock, so lines land whole in one file.
// Nothing here ever fails the code that logs: a line that cannot be written is lost.
class RotatingFileSink final : public spdlog::sinks::base_sink<std::mutex> {
 public:
  RotatingFileSink(std::filesystem::path path, uint64_t threshold = kLogRotationThreshold);
  ~RotatingFileSink() override;

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override;
  void flush_() override {}

 private:
  void open_file();
  bool rotate();

  std::filesystem::path path_;
  uint64_t threshold_;
  int fd_ = -1;
  uint64_t counted_ = 0;
};

// The log configuration of a daemon: the base level with the two layer caps, the rotating file.
log::LoggerConfig file_logging_config(std::filesystem::path path, types::LogLevel level,
                                      std::shared_ptr<const Clocks> clocks = nullptr);

// Installs that logger as the process's only logger.
void init_file_logging(std::filesystem::path path, types::LogLevel level);

}  // namespace kestro::desktop
