#pragma once
// Time-to-live caches: a keyed store whose entries carry an absolute wall-clock expiry, reads
// that never return an expired entry, and a purge task that removes expired entries at a fixed
// period.
//
// - `TtlCache<K, V>`: the interface (the directive cache is used through it, Noop or map);
// - `TtlHashMap<K, V>`: the hash-map implementation; a direct user also sees each entry's expiry
//   and insertion instants (the TLS key-pair cache reads both for its renewal rule);
// - `purge_periodically`: the purge task, run by the cache's owner among its long-lived tasks
//   (the proxy daemon runs one for each process-wide cache).
//
// A cache is shared as `std::shared_ptr<RwLocked<Cache>>` (base/async_rwlock.hpp): `get`, `len`,
// `is_empty`, `keys` and `values` under the read lock, `insert` and `purge_expired` under the
// write lock. The cache itself does no locking; references it hands out are valid only while the
// lock is held.
//
// Every instant is wall-clock time, read from the injected clocks at the moment of the
// operation: an entry is live while now < expiry, so an expiry equal to now is already gone.

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <unordered_map>
#include <utility>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "base/async_rwlock.hpp"
#include "base/clock.hpp"
#include "base/duration.hpp"

namespace kestro::credentials {

template <class K, class V>
class TtlCache {
 public:
  virtual ~TtlCache() = default;

  // Stores `value` under `key` until `expiry` (accepted as given, also in the past). An equal
  // key already stored keeps its stored key and gets the new value, expiry and insertion instant.
  virtual void insert(K key, V value, SystemTime expiry) = 0;
  // The live value under `key`, or null.
  virtual const V* get(const K& key) const = 0;
  // Stored entries, expired ones not yet purged included.
  virtual size_t len() const = 0;
  virtual bool is_empty() const = 0;
  // The keys and values of live entries, in the map's iteration order.
  virtual std::vector<const K*> keys() const = 0;
  virtual std::vector<const V*> values() const = 0;
  // Removes every entry whose expiry is at or before now (read once).
  virtual void purge_expired() = 0;
};

template <class V>
struct TtlEntry {
  V value;
  SystemTime expiry;
  SystemTime inserted;
};

// `Hash` and `Eq` may be transparent (with `is_transparent`), which lets `find` look up by a
// view of the key without building one.
template <class K, class V, class Hash = std::hash<K>, class Eq = std::equal_to<K>>
class TtlHashMap final : public TtlCache<K, V> {
 public:
  using Entry = TtlEntry<V>;

  explicit TtlHashMap(std::shared_ptr<const Clocks> clocks = system_clocks())
      : clocks_(std::move(clocks)) {}

  void insert(K key, V value, SystemTime expiry) override {
    SystemTime now = clocks_->wall_now();
    auto it = map_.find(key);
    if (it != map_.end()) {
      it->second = Entry{std::move(value), expiry, now};
    } else {
      map_.emplace(std::move(key), Entry{std::move(value), expiry, now});
    }
  }

  const V* get(const K& key) const override {
    const Entry* entry = find(key);
    return entry ? &entry->value : nullptr;
  }

  // The live entry under `key` (value, expiry and insertion instants), or null.
  template <class Q>
  const Entry* find(const Q& key) const {
    auto it = map_.find(key);
    if (it == map_.end()) return nullptr;
    return clocks_->wall_now() < it->second.expiry ? &it->second : nullptr;
  }

  size_t len() const override { return map_.size(); }
  bool is_empty() const override { return map_.empty(); }

  std::vector<const K*> keys() const override {
    std::vector<const K*> out;
    for (const auto& [key, entry] : map_) {
      if (clocks_->wall_now() < entry.expiry) out.push_back(&key);
    }
    return out;
  }
  std::vector<const V*> values() const override {
    std::vector<const V*> out;
    for (const auto& [key, entry] : map_) {
      if (clocks_->wall_now() < entry.expiry) out.push_back(&entry.value);
    }
    return out;
  }

  void purge_expired() override {
    SystemTime now = clocks_->wall_now();
    std::erase_if(map_, [now](const auto& item) { return item.second.expiry <= now; });
  }

  const std::shared_ptr<const Clocks>& clocks() const noexcept { return clocks_; }

 private:
  std::shared_ptr<const Clocks> clocks_;
  std::unordered_map<K, Entry, Hash, Eq> map_;
};

// The purge task of `cache`: purges at once, then once every `period` of the monotonic clock;
// ticks missed while the task was held up come back to back until it has caught up. Each pass
// takes the write lock. Ends only when cancelled (or when its executor stops).
template <class C>
boost::asio::awaitable<void> purge_periodically(std::shared_ptr<RwLocked<C>> cache,
                                                std::shared_ptr<const Clocks> clocks,
                                                Duration period) {
  MonotonicTime next = clocks->monotonic_now();
  for (;;) {
    bool reached = co_await clocks->sleep_until(next);
    if (!reached) co_return;
    {
      auto guard = co_await cache->write();
      guard->purge_expired();
    }
    next = add_clamped(next, period);
  }
}

}  // namespace kestro::credentials
