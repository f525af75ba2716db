#include "base/descriptor_limit.hpp"

#include <sys/resource.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

namespace kestro {

Result<DescriptorLimits> raise_descriptor_limit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) {
    return std::unexpected(
        Error(DescriptorLimitError::Read,
              fmt::format("reading the descriptor limit: {}", std::strerror(errno))));
  }
  if (limit.rlim_cur != limit.rlim_max) {
    const rlim_t was = limit.rlim_cur;
    limit.rlim_cur = limit.rlim_max;
    if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) {
      return std::unexpected(Error(DescriptorLimitError::Raise,
                                   fmt::format("raising the descriptor limit from {} to {}: {}",
                                               was, limit.rlim_max, std::strerror(errno))));
    }
  }
  return DescriptorLimits{static_cast<uint64_t>(limit.rlim_cur),
                          static_cast<uint64_t>(limit.rlim_max)};
}

}  // namespace kestro
