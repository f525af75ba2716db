#include "testing/log_capture.hpp"

#include <mutex>

#include <spdlog/sinks/base_sink.h>

namespace kestro::testing {

class LogCapture::Sink final : public spdlog::sinks::base_sink<std::mutex> {
 public:
  std::string text() {
    std::lock_guard lock(mutex_);
    return text_;
  }
  void clear() {
    std::lock_guard lock(mutex_);
    text_.clear();
  }

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    spdlog::memory_buf_t buffer;
    formatter_->format(msg, buffer);
    text_.append(buffer.data(), buffer.size());
  }
  void flush_() override {}

 private:
  std::string text_;
};

LogCapture::LogCapture(log::LevelFilter level, std::shared_ptr<const Clocks> clocks)
    : sink_(std::make_shared<Sink>()) {
  log::install({level, {sink_}, std::move(clocks)});
}

LogCapture::~LogCapture() { log::uninstall(); }

std::vector<std::string> LogCapture::lines() const {
  std::vector<std::string> out;
  std::string all = sink_->text();
  size_t start = 0;
  for (size_t nl = all.find('\n'); nl != std::string::npos; nl = all.find('\n', start)) {
    out.push_back(all.substr(start, nl - start));
    start = nl + 1;
  }
  return out;
}

std::string LogCapture::text() const { return sink_->text(); }

void LogCapture::clear() { sink_->clear(); }

}  // namespace kestro::testing
