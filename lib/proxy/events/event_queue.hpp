#pragma once
// The process-wide queue of access events waiting for the control plane.
//
// Producers (the exchanges' event senders, the connection-level events of the core) append at
// the back; only the reporter (event_reporter.hpp) reads and removes, from the front. Events are
// held as their compact JSON texts, so a batch is the texts joined and the queue never looks
// inside an event. The queue is bounded by a count of events: while it holds more than the bound,
// new events are dropped with an error and a warning line. The full check and the append are one
// hold of the queue's lock. No hold ever spans a network call or a wait, and each is a few pointer
// moves (a batch's copies at most), so the lock is a plain mutex: a producer never suspends, and
// queueing an event costs the request no round through the scheduler.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "controlplane/payload/payload_events.hpp"

namespace kestro::proxy {

using controlplane::EventJson;

// The bound of an unset setting: the most queued events that still admit new ones.
inline constexpr size_t kDefaultEventQueueBound = 170000;

// Fixes the process-wide bound; only the first call before the queue's first use counts
// (false otherwise).
bool set_event_queue_bound(size_t bound);
// The fixed bound, or 170000.
size_t event_queue_bound();

class EventQueuing {
 public:
  virtual ~EventQueuing() = default;
  // Queues all the events in their order, or drops them all when the queue is full.
  virtual boost::asio::awaitable<void> queue_events(std::vector<EventJson> events) = 0;
  // Queues the event, or drops it when the queue is full.
  virtual boost::asio::awaitable<void> queue_event(EventJson event) = 0;
  // What `queue_event` does, done at once by a queue that never waits to take an event: true
  // once the event is queued or dropped; false, the event untouched, when `queue_event` must be
  // awaited.
  virtual bool try_queue_event(EventJson&) { return false; }
};

// Drops what it is given, silently.
class DiscardingEventQueue final : public EventQueuing {
 public:
  boost::asio::awaitable<void> queue_events(std::vector<EventJson>) override { co_return; }
  boost::asio::awaitable<void> queue_event(EventJson) override { co_return; }
  bool try_queue_event(EventJson&) override { return true; }
};

namespace detail {
// Gives an event queue's chunk back to the system.
struct EventChunkRelease {
  size_t bytes = 0;
  void operator()(char* data) const noexcept;
};
}  // namespace detail

class EventQueue final : public EventQueuing {
 public:
  // A queue with the process-wide bound, or with its own (tests).
  explicit EventQueue(std::optional<size_t> bound = std::nullopt);

  boost::asio::awaitable<void> queue_events(std::vector<EventJson> events) override;
  boost::asio::awaitable<void> queue_event(EventJson event) override;
  bool try_queue_event(EventJson& event) override;

  // The reporter's side. Copies of the oldest `most` events (they stay queued), and the number
  // queued at that moment.
  struct Batch {
    std::vector<EventJson> events;
    size_t queued = 0;
  };
  boost::asio::awaitable<Batch> peek_oldest(size_t most);
  // The same batch as its payload text ({"count":N,"events":[...]}, `events_batch_text`), written
  // straight from the queued texts under the lock: no copy of an event on the way. `count` is N.
  struct BatchText {
    std::string text;
    size_t count = 0;
    size_t queued = 0;
  };
  boost::asio::awaitable<BatchText> oldest_batch_text(size_t most);
  // Removes the `count` oldest events (only the reporter removes, so they are the ones it
  // peeked); returns how many stay queued.
  boost::asio::awaitable<size_t> remove_oldest(size_t count);
  boost::asio::awaitable<size_t> size();
  // Every queued event's text joined by ", " (the flush-failure line).
  boost::asio::awaitable<std::string> joined_texts();

  size_t bound() const noexcept { return bound_; }
  // How many chunks the queue has mapped so far.
  size_t chunks_mapped();

  // Gives the kept chunks back to the system (the reporter, once the load has stopped); the next
  // events map a chunk afresh.
  void release_spare_chunks();

  // Called, on the producer's thread and under the queue's lock (so it must be quick and must
  // not call the queue), each time a producer brings the queue from fewer than `batch` events
  // to `batch` or more: lets the reporter's idle wait end once a full batch is there instead of
  // at its next look. An empty function sets none (the default).
  void set_batch_ready(size_t batch, std::function<void()> notify);

 private:
  // Under the lock: true (and the error line) when the queue holds more than the bound.
  bool is_full_locked() const;

  // Under the lock: the event's text copied to the end of the last chunk.
  void append_locked(const std::string& text);

  // The queued texts lie back to back in large chunks, in queue order, and each event is a view
  // into one of them: an event costs its text's bytes and no allocation of its own, and a batch
  // is read straight from the chunks. A chunk's buffer never grows once made, so the views stay
  // valid; it is given back to the system once its last event is removed, except for two kept
  // for the next chunks: a queue that fills as the reporter drains it, and empties now and then
  // with two chunks in use, touches no new memory (a fresh chunk costs its pages' faults). The
  // reporter gives those two back too once the load has stopped (`release_spare_chunks`).
  // A chunk is whole huge pages of its own, advised as such: the queue grows by the megabyte
  // while the reporter waits, and a fresh page costs a fault where the kernel hands out small
  // ones (where it has no huge pages, the small ones serve).
  struct Chunk {
    std::unique_ptr<char[], detail::EventChunkRelease> data;
    size_t capacity = 0;
    size_t used = 0;
    size_t events = 0;  // the queued events in it
  };
  static constexpr size_t kChunkBytes = 2 * 1024 * 1024;
  static constexpr size_t kKeptChunks = 2;
  Chunk make_chunk_locked(size_t at_least);

  // Under the lock: the batch-ready call when the append of `added` events took the queue from
  // below the batch to it or beyond.
  void notify_batch_locked(size_t added);

  size_t bound_;
  std::mutex mutex_;
  size_t ready_batch_ = 0;
  std::function<void()> batch_ready_;
  std::deque<Chunk> chunks_;
  std::deque<std::string_view> events_;
  std::vector<Chunk> spares_;  // emptied chunks of kChunkBytes, at most kKeptChunks
  size_t chunks_mapped_ = 0;
};

// A new shared handle to the process-wide queue, created on the first call.
std::shared_ptr<EventQueue> event_queue();

}  // namespace kestro::proxy
