#pragma once
// Facts about the client process behind a proxied connection, for the host record's `process`:
// read through the parameters' process reader once per process (its id and start time), kept
// in one process-wide cache of 1000 entries (least recently used out first, no expiry), and the
// executable's SHA-256 added when a directive asks for it. Failures are warnings under
// `kestro_assessment::host`; the run always goes on.

#include <atomic>
#include <cstdint>
#include <list>
#include <map>
#include <memory>
#include <optional>

#include <boost/asio/awaitable.hpp>

#include "assessment/gatherers.hpp"
#include "assessment/model.hpp"
#include "base/async_mutex.hpp"

namespace kestro::assessment {

// A process told apart from a later one that reuses its id.
struct TimestampedPid {
  uint32_t pid = 0;
  uint64_t starttime = 0;
  friend auto operator<=>(const TimestampedPid&, const TimestampedPid&) = default;
};

// Least-recently-used process facts by process, behind an asynchronous mutex.
class ProcessAssessmentCache {
 public:
  static constexpr size_t kCapacity = 1000;
  explicit ProcessAssessmentCache(size_t capacity = kCapacity) : capacity_(capacity) {}

  AsyncMutex& mutex() noexcept { return mutex_; }
  // With the mutex held: the entry (now the most recently used), or null.
  const ProcessAssessment* find(const TimestampedPid& process);
  // With the mutex held: stores the entry, evicting the least recently used one when full.
  void store(const TimestampedPid& process, ProcessAssessment assessment);
  size_t size() const noexcept { return entries_.size(); }
  // How many entries have been stored so far (any process); readable without the mutex.
  uint64_t stores() const noexcept { return stores_.load(std::memory_order_acquire); }

 private:
  using Order = std::list<TimestampedPid>;
  struct Slot {
    ProcessAssessment assessment;
    Order::iterator place;
  };
  size_t capacity_;
  std::atomic<uint64_t> stores_{0};
  AsyncMutex mutex_;
  Order order_;  // most recently used first
  std::map<TimestampedPid, Slot> entries_;
};

// The process-wide cache, made on first use.
std::shared_ptr<ProcessAssessmentCache> process_assessment_cache();

// The executable path, user name, name and command line of `pid`, read together (the first
// failure ends the wait: "Failed to read process metadata; PID: <pid>; Cause: <why>"), then the
// executable's modification time, whose failure is returned as it is. No hash.
Gathered<ProcessAssessment> read_process_metadata(ProcessReading& reader, uint32_t pid);

// Sets `host.process` from the cache or the parameters' reader; without a reader or a client
// identity it stays absent, with a warning when the hash was asked for. The second form names
// the cache and the hasher (the first uses the process-wide caches).
boost::asio::awaitable<void> gather_process_assessment(
    HostAssessment& host, std::optional<TimestampedPid> client, bool hash_requested,
    const AssessmentGatheringParameters& parameters);
boost::asio::awaitable<void> gather_process_assessment(
    HostAssessment& host, std::optional<TimestampedPid> client, bool hash_requested,
    const AssessmentGatheringParameters& parameters, ProcessAssessmentCache& cache,
    FileHashing& hasher);

}  // namespace kestro::assessment
