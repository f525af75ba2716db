#include "layered_config/loader.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/unicode.hpp"

namespace kestro::layered_config {
namespace {

Error os_error(int code) {
  return Error(LayeredConfigError::Read,
               fmt::format("{} (os error {})", std::strerror(code), code));
}

}  // namespace

Error unable_to_read(const std::filesystem::path& path, Error cause) {
  return Error::with_context(
      LayeredConfigError::Read,
      fmt::format("Unable to read {}", unicode::to_valid_utf8_lossy(path.native())),
      std::move(cause));
}

Result<std::optional<std::string>> read_layer_text(const std::filesystem::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    int e = errno;
    if (e == ENOENT || e == ENOTDIR) return std::optional<std::string>{};
    return std::unexpected(unable_to_read(path, os_error(e)));
  }
  std::string text;
  char buffer[8192];
  for (;;) {
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      int e = errno;  // a directory opens but fails here with EISDIR
      ::close(fd);
      return std::unexpected(unable_to_read(path, os_error(e)));
    }
    if (n == 0) break;
    text.append(buffer, static_cast<size_t>(n));
  }
  ::close(fd);
  return std::optional<std::string>(std::move(text));
}

}  // namespace kestro::layered_config
