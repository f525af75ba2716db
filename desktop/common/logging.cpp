#include "desktop/common/logging.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

namespace kestro::desktop {
namespace fs = std::filesystem;

RotatingFileSink::RotatingFileSink(fs::path path, uint64_t threshold)
    : path_(std::move(path)), threshold_(threshold) {
  std::error_code ec;
  fs::create_directories(path_.parent_path(), ec);
  open_file();
}

RotatingFileSink::~RotatingFileSink() {
  if (fd_ >= 0) ::close(fd_);
}

void RotatingFileSink::open_file() {
  fd_ = ::open(path_.c_str(), O_RDWR | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  struct stat st {};
  counted_ = fd_ >= 0 && ::fstat(fd_, &st) == 0 ? static_cast<uint64_t>(st.st_size) : 0;
}

bool RotatingFileSink::rotate() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  std::error_code ec;
  // One rotated file only: ".1", and no other numbered companion left behind.
  const std::string stem = path_.filename().string() + ".";
  for (const auto& entry : fs::directory_iterator(path_.parent_path(), ec)) {
    std::string name = entry.path().filename().string();
    if (name.size() > stem.size() && name.starts_with(stem) &&
        name.find_first_not_of("0123456789", stem.size()) == std::string::npos) {
      fs::remove(entry.path(), ec);
    }
  }
  fs::path rotated = path_;
  rotated += ".1";
  fs::rename(path_, rotated, ec);
  if (ec) {
    open_file();
    return false;
  }
  fd_ = ::open(path_.c_str(), O_RDWR | O_APPEND | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  counted_ = 0;
  return fd_ >= 0;
}

void RotatingFileSink::sink_it_(const spdlog::details::log_msg& msg) {
  std::unique_lock lock(mutex_);
  spdlog::memory_buf_t line;
  formatter_->format(msg, line);
  queued_.append(line.data(), line.size());
  queued_ends_.push_back(queued_.size());
  if (writing_) return;  // the writing thread takes this line along before it returns
  writing_ = true;
  std::string lines;
  std::vector<size_t> ends;
  while (!queued_ends_.empty()) {
    lines.swap(queued_);
    ends.swap(queued_ends_);
    lock.unlock();
    write_lines(lines, ends);
    lines.clear();
    ends.clear();
    lock.lock();
  }
  writing_ = false;
}

void RotatingFileSink::write_lines(const std::string& lines, const std::vector<size_t>& ends) {
  size_t begin = 0;
  size_t next = 0;
  while (next < ends.size()) {
    if (counted_ > threshold_ && !rotate()) {  // the line is lost; the next one tries again
      begin = ends[next++];
      continue;
    }
    // This line, and the ones after it for as long as the count stays within the threshold.
    size_t end = begin;
    uint64_t count = counted_;
    do {
      count += ends[next] - end;
      end = ends[next++];
    } while (next < ends.size() && count <= threshold_);
    if (fd_ >= 0) {
      const char* p = lines.data() + begin;
      size_t left = end - begin;
      while (left > 0) {
        ssize_t n = ::write(fd_, p, left);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        p += n;
        left -= static_cast<size_t>(n);
      }
    }
    counted_ = count;
    begin = end;
  }
}

log::LoggerConfig file_logging_config(fs::path path, types::LogLevel level,
                                      std::shared_ptr<const Clocks> clocks) {
  log::LoggerConfig config;
  config.level = types::to_level_filter(level);
  config.caps = {{std::string(kHttp2LogTarget), log::LevelFilter::Warn},
                 {std::string(kTlsLogTarget), log::LevelFilter::Info}};
  config.sinks.push_back(std::make_shared<RotatingFileSink>(std::move(path)));
  config.clocks = std::move(clocks);
  return config;
}

void init_file_logging(fs::path path, types::LogLevel level) {
  log::install(file_logging_config(std::move(path), level));
}

}  // namespace kestro::desktop
