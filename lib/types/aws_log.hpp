#pragma once
// The logger of the signing module (target "kestro_types::signing"). It writes to the sinks of
// spdlog's default logger until the project-wide logging facade replaces this accessor.

#include <spdlog/logger.h>

namespace kestro::types {

spdlog::logger& signing_log();

}  // namespace kestro::types
