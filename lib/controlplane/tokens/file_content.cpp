#include "controlplane/tokens/file_content.hpp"

#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

namespace kestro::controlplane {
namespace {

std::string os_error_text(int error) {
  return fmt::format("{} (os error {})", std::strerror(error), error);
}

}  // namespace

Result<std::string> read_whole_file(const std::string& path, bool wrap_read_error) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fail(os_error_text(errno));
  std::string content;
  char buffer[8192];
  for (;;) {
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n > 0) {
      content.append(buffer, static_cast<size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    int error = errno;
    ::close(fd);
    if (n == 0) return content;
    return fail(wrap_read_error ? fmt::format("Failed to read file: {}", os_error_text(error))
                                : os_error_text(error));
  }
}

}  // namespace kestro::controlplane
