#include "http/spool.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <optional>
#include <system_error>
#include <utility>

#include "base/runtime.hpp"

namespace kestro::http {

namespace {

constexpr size_t kReplayFrame = 64 * 1024;

std::unexpected<Error> io_failure(std::string_view what, int err) {
  return fail(std::string(what) + ": " + std::strerror(err));
}

// Replays a spooled file, then the trailers.
class FileBody final : public Body {
 public:
  FileBody(SpoolFile file, std::optional<HeaderMap> trailers)
      : file_(std::move(file)), trailers_(std::move(trailers)) {}

  boost::asio::awaitable<Result<BodyFrame>> next_frame() override {
    if (offset_ < file_.size()) {
      Result<std::string> chunk = co_await file_.read_async(offset_, kReplayFrame);
      if (!chunk) co_return pass_error(chunk);
      offset_ += chunk->size();
      co_return Result<BodyFrame>(std::in_place, std::in_place_type<DataFrame>, std::move(*chunk));
    }
    co_return tail();
  }
  SizeHint size_hint() const override {
    uint64_t left = file_.size() - offset_;
    if (trailers_) return {left, std::nullopt};
    return {left, left};
  }

 private:
  // After the data: the trailers, then the end.
  Result<BodyFrame> tail() {
    if (trailers_) {
      HeaderMap t = std::move(*trailers_);
      trailers_.reset();
      return Result<BodyFrame>(std::in_place, std::in_place_type<TrailersFrame>, std::move(t));
    }
    return Result<BodyFrame>(std::in_place, std::in_place_type<EndOfStream>);
  }

  SpoolFile file_;
  uint64_t offset_ = 0;
  std::optional<HeaderMap> trailers_;
};

}  // namespace

Result<SpoolFile> SpoolFile::create() {
  std::error_code ec;
  std::filesystem::path dir = std::filesystem::temp_directory_path(ec);
  if (ec) dir = "/tmp";
  int fd = ::open(dir.c_str(), O_TMPFILE | O_RDWR | O_EXCL | O_CLOEXEC, 0600);
  if (fd >= 0) return SpoolFile(fd);
  // File systems without O_TMPFILE: a private name, removed at once.
  std::string name = (dir / "kestro-spool-XXXXXX").string();
  fd = ::mkostemp(name.data(), O_CLOEXEC);
  if (fd < 0) return io_failure("cannot create a temporary file", errno);
  ::unlink(name.c_str());
  return SpoolFile(fd);
}

SpoolFile& SpoolFile::operator=(SpoolFile&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
    size_ = other.size_;
  }
  return *this;
}

SpoolFile::~SpoolFile() {
  if (fd_ >= 0) ::close(fd_);
}

Status SpoolFile::append(std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::pwrite(fd_, data.data(), data.size(), static_cast<off_t>(size_));
    if (n < 0) {
      if (errno == EINTR) continue;
      return io_failure("cannot write the temporary file", errno);
    }
    data.remove_prefix(static_cast<size_t>(n));
    size_ += static_cast<uint64_t>(n);
  }
  return {};
}

Result<std::string> SpoolFile::read(uint64_t offset, size_t max) const {
  std::string out(static_cast<size_t>(std::min<uint64_t>(max, size_ - std::min(offset, size_))),
                  '\0');
  size_t filled = 0;
  while (filled < out.size()) {
    ssize_t n =
        ::pread(fd_, out.data() + filled, out.size() - filled, static_cast<off_t>(offset + filled));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return io_failure("cannot read the temporary file", n < 0 ? errno : EIO);
    filled += static_cast<size_t>(n);
  }
  return out;
}

// Plain pointers and values only go to the pool (see the coroutine pitfalls of g++ 12).
boost::asio::awaitable<Status> SpoolFile::append_async(std::string_view data) {
  SpoolFile* self = this;
  co_return co_await spawn_blocking([self, data] { return self->append(data); });
}

boost::asio::awaitable<Result<std::string>> SpoolFile::read_async(uint64_t offset,
                                                                  size_t max) const {
  const SpoolFile* self = this;
  co_return co_await spawn_blocking([self, offset, max] { return self->read(offset, max); });
}

boost::asio::awaitable<Result<BodyPtr>> spool_body(Body& body,
                                                   std::function<void(std::string_view)> observe,
                                                   size_t memory_limit) {
  std::string memory;
  std::optional<SpoolFile> file;
  std::optional<HeaderMap> trailers;
  for (;;) {
    Result<BodyFrame> frame = co_await body.next_frame();
    if (!frame) co_return pass_error(frame);
    if (auto* t = std::get_if<TrailersFrame>(&*frame)) {
      trailers = std::move(t->trailers);
      continue;
    }
    if (std::holds_alternative<EndOfStream>(*frame)) break;
    const std::string& bytes = std::get<DataFrame>(*frame).bytes;
    observe(bytes);
    if (!file && memory.size() + bytes.size() <= memory_limit) {
      memory += bytes;
      continue;
    }
    if (!file) {
      auto created = SpoolFile::create();
      if (!created) co_return pass_error(created);
      file.emplace(std::move(*created));
      Status held = co_await file->append_async(memory);
      if (!held) co_return pass_error(held);
      std::string().swap(memory);
    }
    Status written = co_await file->append_async(bytes);
    if (!written) co_return pass_error(written);
  }
  if (file) co_return BodyPtr(std::make_unique<FileBody>(std::move(*file), std::move(trailers)));
  if (!trailers) co_return memory_body(std::move(memory));
  std::vector<Result<BodyFrame>> frames;
  if (!memory.empty())
    frames.emplace_back(std::in_place, std::in_place_type<DataFrame>, std::move(memory));
  frames.emplace_back(std::in_place, std::in_place_type<TrailersFrame>, std::move(*trailers));
  co_return BodyPtr(std::make_unique<MemoryBody>(std::move(frames)));
}

}  // namespace kestro::http
