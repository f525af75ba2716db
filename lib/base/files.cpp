#include "base/files.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/fd_write.hpp"
#include "base/random.hpp"

namespace kestro {
namespace {

std::string_view kind_of(mode_t mode) {
  if (S_ISFIFO(mode)) return "a FIFO";
  if (S_ISCHR(mode)) return "a character device";
  if (S_ISBLK(mode)) return "a block device";
  if (S_ISSOCK(mode)) return "a socket";
  return "a special file";
}

// The OS error's own text: callers put it under their own words.
Error os_error(FileError kind, int code) {
  return Error(kind, fmt::format("{} (os error {})", std::strerror(code), code));
}

struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

// Six letters and digits for a temporary name.
std::string temporary_suffix() {
  static constexpr std::string_view kAlphabet =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  uint8_t bytes[6];
  random_bytes(bytes);
  std::string out;
  for (uint8_t b : bytes) out.push_back(kAlphabet[b % kAlphabet.size()]);
  return out;
}

}  // namespace

Result<std::optional<std::string>> read_regular_file(const std::filesystem::path& path,
                                                     size_t max_bytes) {
  // Non-blocking: opening a FIFO for reading would otherwise wait for a writer.
  Fd file{::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY)};
  if (file.fd < 0) {
    const int e = errno;
    if (e == ENOENT || e == ENOTDIR) return std::optional<std::string>{};
    return std::unexpected(os_error(FileError::Io, e));
  }
  struct stat st {};
  if (::fstat(file.fd, &st) != 0) return std::unexpected(os_error(FileError::Io, errno));
  // A directory fails as reading one does.
  if (S_ISDIR(st.st_mode)) return std::unexpected(os_error(FileError::Io, EISDIR));
  if (!S_ISREG(st.st_mode)) {
    return fail(FileError::NotRegular,
                fmt::format("not a regular file but {}", kind_of(st.st_mode)));
  }
  auto too_large = [&] {
    return fail(FileError::TooLarge, fmt::format("the file is larger than {} bytes", max_bytes));
  };
  if (static_cast<uint64_t>(st.st_size) > max_bytes) return too_large();
  std::string text;
  text.reserve(static_cast<size_t>(st.st_size));
  char buffer[8192];
  for (;;) {
    const ssize_t n = ::read(file.fd, buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(os_error(FileError::Io, errno));
    }
    if (n == 0) break;
    // A file that grows while it is read is held to the same cap.
    if (static_cast<size_t>(n) > max_bytes - text.size()) return too_large();
    text.append(buffer, static_cast<size_t>(n));
  }
  return std::optional<std::string>(std::move(text));
}

Status replace_file(const std::filesystem::path& path, std::string_view bytes, mode_t mode) {
  std::filesystem::path dir = path.parent_path();
  if (dir.empty()) dir = ".";
  std::filesystem::path temporary;
  Fd file;
  for (int attempt = 0; attempt < 16 && file.fd < 0; ++attempt) {
    temporary = dir / (".tmp" + temporary_suffix());
    file.fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
    if (file.fd < 0 && errno != EEXIST) {
      return std::unexpected(os_error(FileError::Io, errno));
    }
  }
  if (file.fd < 0) return std::unexpected(os_error(FileError::Io, EEXIST));
  auto abandon = [&](Error e) -> Status {
    ::unlink(temporary.c_str());
    return std::unexpected(std::move(e));
  };
  // The mode asked for, whatever the umask left of it.
  if (::fchmod(file.fd, mode) != 0) return abandon(os_error(FileError::Io, errno));
  if (int e = write_fully(file.fd, bytes); e != 0) return abandon(os_error(FileError::Io, e));
  if (::fsync(file.fd) != 0) return abandon(os_error(FileError::Io, errno));
  const int closed = ::close(file.fd);
  file.fd = -1;
  if (closed != 0) return abandon(os_error(FileError::Io, errno));
  if (::rename(temporary.c_str(), path.c_str()) != 0) {
    const int e = errno;
    return abandon(os_error(FileError::Rename, e));
  }
  Fd dir_fd{::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)};
  if (dir_fd.fd >= 0) (void)::fsync(dir_fd.fd);
  return {};
}

}  // namespace kestro
