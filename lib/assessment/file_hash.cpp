#include "assessment/file_hash.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "aws/crypto.hpp"
#include "base/logging.hpp"
#include "base/runtime.hpp"

namespace kestro::assessment {
namespace {

constexpr log::Target kLog{"kestro_assessment::host::file_hashes"};
constexpr size_t kCapacity = 1000;

Error io_error(int code) {
  return Error(FileHashError::Io, fmt::format("{} (os error {})", std::strerror(code), code));
}

int64_t nanoseconds(const timespec& t) { return int64_t{t.tv_sec} * 1'000'000'000 + t.tv_nsec; }

FileIdentity identity_of(const struct stat& info) {
  return {info.st_dev, info.st_ino, info.st_size, nanoseconds(info.st_mtim),
          nanoseconds(info.st_ctim)};
}

// A blocking step on the pool; a step that throws is "background task failed". The step stays
// in this frame: the job gets a pointer to it (see the coroutine pitfalls of g++ 12).
template <class T, class F>
Gathered<T> on_pool(F step) {
  F* job = &step;
  try {
    co_return co_await spawn_blocking([job] { return (*job)(); });
  } catch (...) {
  }
  co_return fail(FileHashError::Io, "background task failed");
}

}  // namespace

Result<FileIdentity> file_identity(const std::filesystem::path& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) return std::unexpected(io_error(errno));
  return identity_of(info);
}

Result<std::string> hash_file_sha256(const std::filesystem::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) return std::unexpected(io_error(errno));
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  struct stat info {};
  if (::fstat(fd, &info) != 0) return std::unexpected(io_error(errno));
  if (!S_ISREG(info.st_mode)) return fail(FileHashError::NotRegular, "not a regular file");
  aws::Sha256 digest;
  char buffer[8192];
  for (;;) {
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(io_error(errno));
    }
    if (n == 0) break;
    digest.update(std::string_view(buffer, static_cast<size_t>(n)));
  }
  return aws::to_hex(digest.finish());
}

std::shared_ptr<FileHashCache> FileHashCache::with_capacity(size_t capacity) {
  return std::make_shared<FileHashCache>(capacity);
}

const FileHashCache::Entry* FileHashCache::find(const std::string& key) {
  auto it = entries_.find(key);
  if (it == entries_.end()) return nullptr;
  order_.splice(order_.begin(), order_, it->second.place);
  return &it->second.entry;
}

void FileHashCache::store(const std::string& key, Entry entry) {
  if (auto it = entries_.find(key); it != entries_.end()) {
    it->second.entry = std::move(entry);
    order_.splice(order_.begin(), order_, it->second.place);
    return;
  }
  if (entries_.size() >= capacity_ && !order_.empty()) {
    entries_.erase(order_.back());
    order_.pop_back();
  }
  order_.push_front(key);
  entries_.emplace(key, Slot{std::move(entry), order_.begin()});
}

std::shared_ptr<FileHashCache> file_hash_cache() {
  static const std::shared_ptr<FileHashCache> cache = FileHashCache::with_capacity(kCapacity);
  return cache;
}

std::string file_hash_key(const std::filesystem::path& path) {
  std::string_view text(path.native());
  std::string key;
  if (text.starts_with('/')) key.push_back('/');
  size_t at = 0;
  while (at < text.size()) {
    size_t end = text.find('/', at);
    if (end == std::string_view::npos) end = text.size();
    if (end > at) {
      if (!key.empty() && key.back() != '/') key.push_back('/');
      key.append(text.substr(at, end - at));
    }
    at = end + 1;
  }
  return key;
}

Gathered<std::string> CachingFileHasher::hash_file(const std::filesystem::path& given) {
  // The frame's own copy; the blocking steps get pointers to it (see the coroutine pitfalls of
  // g++ 12: lambdas with owning captures in an awaited call can be destroyed twice).
  const std::filesystem::path path = given;
  const std::filesystem::path* file = &path;
  const std::string shown = path.string();
  kLog.debug("Checking cache for file hash; Path: {}", shown);
  std::string key = file_hash_key(path);
  {
    auto guard = co_await cache_->mutex().lock();
    const FileHashCache::Entry* entry = cache_->find(key);
    if (!entry) {
      kLog.debug("No cached file hash found; Path: {}", shown);
    } else {
      // Held while the file is looked at, so that no other call changes the entry meanwhile.
      auto identity = co_await on_pool<FileIdentity>([file] { return file_identity(*file); });
      if (!identity) {
        kLog.warn("Could not read metadata for file; Path: {}; Cause: {}", shown,
                  identity.error().message());
      } else if (*identity != entry->identity) {
        kLog.info(
            "Found cached hash for file but the file has been modified since it was last hashed; "
            "Path: {}",
            shown);
      } else {
        kLog.debug("Found valid file hash; Path: {}", shown);
        co_return entry->digest;
      }
    }
  }
  // The identity is taken before the contents: a change while they are read makes the next
  // lookup hash the file again.
  auto before = co_await on_pool<FileIdentity>([file] { return file_identity(*file); });
  auto digest = co_await on_pool<std::string>([file] { return hash_file_sha256(*file); });
  if (!digest) co_return digest;
  if (before) {
    auto guard = co_await cache_->mutex().lock();
    cache_->store(key, FileHashCache::Entry{*digest, *before});
  }
  co_return digest;
}

Gathered<std::string> UncachedFileHasher::hash_file(const std::filesystem::path& path) {
  // Not a coroutine: the step owns its copy of the path and lives in on_pool's frame.
  return on_pool<std::string>([path] { return hash_file_sha256(path); });
}

}  // namespace kestro::assessment
