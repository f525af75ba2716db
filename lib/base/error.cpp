#include "base/error.hpp"

#include <cstdio>
#include <cstdlib>

namespace kestro {

std::string format_error_chain(const Error& error) {
  std::string out = error.message();
  for (const Error* cause = error.cause(); cause != nullptr; cause = cause->cause()) {
    out += "; ";
    out += cause->message();
  }
  return out;
}

void fatal(std::string_view message) noexcept {
  std::fprintf(stderr, "fatal: %.*s\n", static_cast<int>(message.size()), message.data());
  std::fflush(stderr);
  std::abort();
}

}  // namespace kestro
