#pragma once
// `MemoryTrimmer`: gives the heap's free memory back to the system after a burst of connections
// has closed.
//
// The allocator keeps what a burst of connections freed (a tool that opened thousands of
// keep-alive connections and closed them leaves the process that much larger), and returns it
// only when asked (`malloc_trim`). Trimming walks the whole heap, so it is done rarely: once the
// listener's live connections fall to `low_water` after they have been at `burst` or more since
// the last trim, `settle` after that, and at most once per `min_interval` on the monotonic clock
// (a trim that comes too soon is put off until the interval has passed, then done once). Never
// per request.
//
// What the burst left idle for reuse goes first (`before_trim`: the daemon closes the upstream
// client's pooled connections, which the burst's busiest moment opened amid its memory and which
// would otherwise keep the pages around them for their idle time-out), so that its memory is given
// back with the rest.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>

#include <boost/asio/any_io_executor.hpp>

#include "base/clock.hpp"
#include "base/duration.hpp"
#include "base/task_group.hpp"

namespace kestro::proxy {

struct MemoryTrimOptions {
  size_t burst = 256;
  size_t low_water = 16;
  Duration min_interval = Duration::from_secs(30);
  // How long the trim waits once the live connections have fallen to `low_water`: the rest of
  // the burst's closes, and what their connections free last, come first, so that their memory
  // is given back with the rest instead of staying with the allocator until the next burst.
  Duration settle = Duration::from_secs(2);
  // Called just before each trim, on the trimmer's executor (none: nothing is let go).
  std::function<void()> before_trim;
};

// Returns the heap's free memory to the system (`malloc_trim(0)`).
void trim_heap();

class MemoryTrimmer : public std::enable_shared_from_this<MemoryTrimmer> {
 public:
  using TrimFunction = std::function<void()>;

  // Trims run on `executor` (a trim takes a moment: not on a connection's context).
  MemoryTrimmer(boost::asio::any_io_executor executor, std::shared_ptr<const Clocks> clocks,
                MemoryTrimOptions options = {}, TrimFunction trim = trim_heap);
  ~MemoryTrimmer();
  MemoryTrimmer(const MemoryTrimmer&) = delete;
  MemoryTrimmer& operator=(const MemoryTrimmer&) = delete;

  // The listener's live connections after one opened or closed.
  void connections_changed(size_t live);

  uint64_t trims() const;

 private:
  void run_trim();

  boost::asio::any_io_executor executor_;
  std::shared_ptr<const Clocks> clocks_;
  MemoryTrimOptions options_;
  TrimFunction trim_;
  mutable std::mutex mutex_;
  size_t peak_ = 0;  // the most live connections since the last trim
  bool scheduled_ = false;
  bool trimmed_once_ = false;
  MonotonicTime last_trim_{};
  uint64_t trims_ = 0;
  TaskGroup pending_;  // the one trim scheduled
};

}  // namespace kestro::proxy
