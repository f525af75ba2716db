#include "desktop/common/subcommand.hpp"

#include "assessment/env_collection.hpp"

#include <fmt/format.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "base/unicode.hpp"

namespace kestro::desktop {

Status StdoutOutput::write(std::string_view text) {
  if (std::fwrite(text.data(), 1, text.size(), stdout) != text.size()) {
    return fail(fmt::format("failed writing to standard output: {}", std::strerror(errno)));
  }
  return {};
}

Status StdoutOutput::flush() {
  if (std::fflush(stdout) != 0) {
    return fail(fmt::format("failed flushing standard output: {}", std::strerror(errno)));
  }
  return {};
}

EnvSnapshot collect_environment(char** environment) {
  static const assessment::EnvPatternSet patterns = [] {
    auto set = assessment::EnvPatternSet::compile({"^KESTRO_", "^SHELL$", "^PSModulePath$"});
    if (!set) fatal("the environment patterns do not compile");
    return *set;
  }();
  return assessment::collect_environment(patterns, environment);
}

}  // namespace kestro::desktop
