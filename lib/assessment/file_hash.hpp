#pragma once
// SHA-256 digests of files (the client executable's hash), with one process-wide cache of them.
// A cached digest is reused while the file is the same one, unchanged: same device and inode,
// same size, same modification and change times. (A file rewritten with its old modification
// time set back is therefore hashed again, which a comparison of times alone would miss.)

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <list>
#include <memory>
#include <string>
#include <unordered_map>

#include <boost/asio/awaitable.hpp>

#include "assessment/gatherers.hpp"
#include "base/async_mutex.hpp"
#include "base/error.hpp"

namespace kestro::assessment {

enum class FileHashError { Io = 1, NotRegular = 2 };
constexpr std::string_view error_domain(FileHashError) { return "assessment.file_hash"; }

// What identifies one state of a file's contents.
struct FileIdentity {
  dev_t device = 0;
  ino_t inode = 0;
  off_t size = 0;
  int64_t modified_ns = 0;
  int64_t changed_ns = 0;
  friend bool operator==(const FileIdentity&, const FileIdentity&) = default;
};

// The identity of the file at `path`, links followed.
Result<FileIdentity> file_identity(const std::filesystem::path& path);

// The file's digest as 64 lower-case hexadecimal digits, read in chunks of 8192 bytes. Blocks;
// only regular files are read.
Result<std::string> hash_file_sha256(const std::filesystem::path& path);

// Least-recently-used digests by path, behind an asynchronous mutex.
class FileHashCache {
 public:
  struct Entry {
    std::string digest;
    FileIdentity identity;
  };

  static std::shared_ptr<FileHashCache> with_capacity(size_t capacity);
  explicit FileHashCache(size_t capacity) : capacity_(capacity) {}

  AsyncMutex& mutex() noexcept { return mutex_; }
  // With the mutex held: the entry (now the most recently used), or null.
  const Entry* find(const std::string& key);
  // With the mutex held: stores the entry, evicting the least recently used one when full.
  void store(const std::string& key, Entry entry);
  size_t size() const noexcept { return entries_.size(); }

 private:
  using Order = std::list<std::string>;
  struct Slot {
    Entry entry;
    Order::iterator place;
  };
  size_t capacity_;
  AsyncMutex mutex_;
  Order order_;  // most recently used first
  std::unordered_map<std::string, Slot> entries_;
};

// The process-wide cache (1000 entries), made on first use.
std::shared_ptr<FileHashCache> file_hash_cache();

// The cache key of a path: its components joined by single slashes.
std::string file_hash_key(const std::filesystem::path& path);

class CachingFileHasher final : public FileHashing {
 public:
  explicit CachingFileHasher(std::shared_ptr<FileHashCache> cache) : cache_(std::move(cache)) {}
  Gathered<std::string> hash_file(const std::filesystem::path& path) override;

 private:
  std::shared_ptr<FileHashCache> cache_;
};

class UncachedFileHasher final : public FileHashing {
 public:
  Gathered<std::string> hash_file(const std::filesystem::path& path) override;
};

}  // namespace kestro::assessment
