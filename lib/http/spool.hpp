#pragma once
// Reading a body whole without holding it whole: the bytes stay in memory up to a limit and go
// to an unnamed temporary file beyond it; the returned body replays the same bytes (and
// trailers, if any). Used where a body must be hashed before it can be sent.

#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <utility>

#include "base/error.hpp"
#include "http/body.hpp"

namespace kestro::http {

inline constexpr size_t kDefaultSpoolMemoryLimit = 8 * 1024 * 1024;

// An unnamed temporary file, created 0600 in the temporary directory: bytes are appended, then
// read back from any offset. The file has no name, so it disappears when this object is dropped.
class SpoolFile {
 public:
  static Result<SpoolFile> create();
  SpoolFile(SpoolFile&& other) noexcept : fd_(std::exchange(other.fd_, -1)), size_(other.size_) {}
  SpoolFile& operator=(SpoolFile&& other) noexcept;
  ~SpoolFile();

  Status append(std::string_view data);
  // Up to `max` bytes from `offset`; fewer only at the end of the file.
  Result<std::string> read(uint64_t offset, size_t max) const;
  // `append` and `read` run on the blocking pool of the awaiting coroutine's io_context, so
  // that no I/O thread waits for the disk. The file and `data` must stay put until they finish.
  boost::asio::awaitable<Status> append_async(std::string_view data);
  boost::asio::awaitable<Result<std::string>> read_async(uint64_t offset, size_t max) const;
  uint64_t size() const noexcept { return size_; }

 private:
  explicit SpoolFile(int fd) noexcept : fd_(fd) {}
  int fd_ = -1;
  uint64_t size_ = 0;
};

// Reads `body` to its end, handing every data byte to `observe` in order, and returns a body
// with the same content. Writes to and reads from the temporary file run on the blocking pool. The temporary file, if one was needed, is created 0600 in the
// temporary directory and has no name, so it disappears with the returned body.
boost::asio::awaitable<Result<BodyPtr>> spool_body(Body& body,
                                                   std::function<void(std::string_view)> observe,
                                                   size_t memory_limit = kDefaultSpoolMemoryLimit);

}  // namespace kestro::http
