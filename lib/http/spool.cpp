#include "http/spool.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <optional>
#include <system_error>

namespace kestro::http {

namespace {

constexpr size_t kReplayFrame = 64 * 1024;

std::unexpected<Error> io_failure(std::string_view what, int err) {
  return fail(std::string(what) + ": " + std::strerror(err));
}

Result<int> open_unnamed_temp_file() {
  std::error_code ec;
  std::filesystem::path dir = std::filesystem::temp_directory_path(ec);
  if (ec) dir = "/tmp";
  int fd = ::open(dir.c_str(), O_TMPFILE | O_RDWR | O_EXCL | O_CLOEXEC, 0600);
  if (fd >= 0) return fd;
  // File systems without O_TMPFILE: a private name, removed at once.
  std::string name = (dir / "kestro-spool-XXXXXX").string();
  fd = ::mkostemp(name.data(), O_CLOEXEC);
  if (fd < 0) return io_failure("cannot create a temporary file", errno);
  ::unlink(name.c_str());
  return fd;
}

Status write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return io_failure("cannot write the temporary file", errno);
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

// Replays a spooled file, then the trailers.
class FileBody final : public Body {
 public:
  FileBody(int fd, uint64_t size, std::optional<HeaderMap> trailers)
      : fd_(fd), size_(size), trailers_(std::move(trailers)) {}
  ~FileBody() override { ::close(fd_); }

  boost::asio::awaitable<Result<BodyFrame>> next_frame() override { co_return read(); }
  SizeHint size_hint() const override {
    uint64_t left = size_ - offset_;
    if (trailers_) return {left, std::nullopt};
    return {left, left};
  }

 private:
  Result<BodyFrame> read() {
    if (offset_ < size_) {
      std::string chunk(static_cast<size_t>(std::min<uint64_t>(kReplayFrame, size_ - offset_)),
                        '\0');
      ssize_t n;
      do {
        n = ::pread(fd_, chunk.data(), chunk.size(), static_cast<off_t>(offset_));
      } while (n < 0 && errno == EINTR);
      if (n <= 0) return io_failure("cannot read the temporary file", n < 0 ? errno : EIO);
      chunk.resize(static_cast<size_t>(n));
      offset_ += static_cast<uint64_t>(n);
      return Result<BodyFrame>(std::in_place, std::in_place_type<DataFrame>, std::move(chunk));
    }
    if (trailers_) {
      HeaderMap t = std::move(*trailers_);
      trailers_.reset();
      return Result<BodyFrame>(std::in_place, std::in_place_type<TrailersFrame>, std::move(t));
    }
    return Result<BodyFrame>(std::in_place, std::in_place_type<EndOfStream>);
  }

  int fd_;
  uint64_t size_;
  uint64_t offset_ = 0;
  std::optional<HeaderMap> trailers_;
};

}  // namespace

boost::asio::awaitable<Result<BodyPtr>> spool_body(Body& body,
                                                   std::function<void(std::string_view)> observe,
                                                   size_t memory_limit) {
  std::string memory;
  std::optional<int> fd;
  uint64_t size = 0;
  std::optional<HeaderMap> trailers;
  auto give_up = [&](Error e) -> Result<BodyPtr> {
    if (fd) ::close(*fd);
    return std::unexpected(std::move(e));
  };
  for (;;) {
    Result<BodyFrame> frame = co_await body.next_frame();
    if (!frame) co_return give_up(std::move(frame.error()));
    if (auto* t = std::get_if<TrailersFrame>(&*frame)) {
      trailers = std::move(t->trailers);
      continue;
    }
    if (std::holds_alternative<EndOfStream>(*frame)) break;
    const std::string& bytes = std::get<DataFrame>(*frame).bytes;
    observe(bytes);
    size += bytes.size();
    if (!fd && memory.size() + bytes.size() <= memory_limit) {
      memory += bytes;
      continue;
    }
    if (!fd) {
      auto opened = open_unnamed_temp_file();
      if (!opened) co_return give_up(std::move(opened.error()));
      fd = *opened;
      if (auto ok = write_all(*fd, memory); !ok) co_return give_up(std::move(ok.error()));
      std::string().swap(memory);
    }
    if (auto ok = write_all(*fd, bytes); !ok) co_return give_up(std::move(ok.error()));
  }
  if (fd) co_return BodyPtr(std::make_unique<FileBody>(*fd, size, std::move(trailers)));
  if (!trailers) co_return memory_body(std::move(memory));
  std::vector<Result<BodyFrame>> frames;
  if (!memory.empty())
    frames.emplace_back(std::in_place, std::in_place_type<DataFrame>, std::move(memory));
  frames.emplace_back(std::in_place, std::in_place_type<TrailersFrame>, std::move(*trailers));
  co_return BodyPtr(std::make_unique<MemoryBody>(std::move(frames)));
}

}  // namespace kestro::http
