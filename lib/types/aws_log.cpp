#include "types/aws_log.hpp"

#include <memory>

#include <spdlog/spdlog.h>

namespace kestro::types {

spdlog::logger& signing_log() {
  static const std::shared_ptr<spdlog::logger> logger = [] {
    auto sinks = spdlog::default_logger()->sinks();
    auto l = std::make_shared<spdlog::logger>("kestro_types::signing", sinks.begin(), sinks.end());
    l->set_level(spdlog::default_logger()->level());
    return l;
  }();
  return *logger;
}

}  // namespace kestro::types
