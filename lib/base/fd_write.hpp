#pragma once
// Writing a whole byte string to a file descriptor, for the callers that report the failure in
// their own words.
//
//   if (int e = write_fully(fd, bytes); e != 0) return std::unexpected(io_error(e));

#include <unistd.h>

#include <cerrno>
#include <string_view>

namespace kestro {

// Writes all of `bytes`, again after a short write or EINTR. 0, or the errno of the failed write.
inline int write_fully(int fd, std::string_view bytes) noexcept {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return 0;
}

}  // namespace kestro
