#include "proxy/events/event_queue.hpp"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <cstdint>
#include <mutex>
#include <new>

#include <sys/mman.h>

#include "base/logging.hpp"

namespace kestro::proxy {

namespace {

constexpr log::Target kLog{"kestro_proxy::event_sending"};

struct BoundSetting {
  std::mutex mutex;
  std::optional<size_t> value;
  bool used = false;
};

BoundSetting& bound_setting() {
  static BoundSetting setting;
  return setting;
}

}  // namespace

bool set_event_queue_bound(size_t bound) {
  BoundSetting& s = bound_setting();
  std::lock_guard lock(s.mutex);
  if (s.value || s.used) return false;
  s.value = bound;
  return true;
}

size_t event_queue_bound() {
  BoundSetting& s = bound_setting();
  std::lock_guard lock(s.mutex);
  s.used = true;
  return s.value.value_or(kDefaultEventQueueBound);
}

EventQueue::EventQueue(std::optional<size_t> bound) : bound_(bound ? *bound : event_queue_bound()) {
  spares_.reserve(kKeptChunks);
}

bool EventQueue::is_full_locked() const {
  if (events_.size() > bound_) {
    kLog.error("Reached event queue memory boundary of {}", bound_);
    return true;
  }
  return false;
}

void detail::EventChunkRelease::operator()(char* data) const noexcept {
  if (data) ::munmap(data, bytes);
}

EventQueue::Chunk EventQueue::make_chunk_locked(size_t at_least) {
  const size_t bytes =
      (std::max(at_least, size_t{1}) + kChunkBytes - 1) / kChunkBytes * kChunkBytes;
  // Mapped with room to spare, so that the chunk can start on a huge page's boundary.
  void* mapped = ::mmap(nullptr, bytes + kChunkBytes, PROT_READ | PROT_WRITE,
                        MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (mapped == MAP_FAILED) throw std::bad_alloc();
  ++chunks_mapped_;
  const auto start = reinterpret_cast<uintptr_t>(mapped);
  const uintptr_t aligned = (start + kChunkBytes - 1) / kChunkBytes * kChunkBytes;
  const uintptr_t end = aligned + bytes;
  if (aligned > start) ::munmap(mapped, aligned - start);
  if (start + bytes + kChunkBytes > end)
    ::munmap(reinterpret_cast<void*>(end), start + bytes + kChunkBytes - end);
  // A hint only: where it is refused the chunk is faulted in small pages.
  (void)::madvise(reinterpret_cast<void*>(aligned), bytes, MADV_HUGEPAGE);
  Chunk chunk;
  chunk.data = std::unique_ptr<char[], detail::EventChunkRelease>(reinterpret_cast<char*>(aligned),
                                                                  detail::EventChunkRelease{bytes});
  chunk.capacity = bytes;
  return chunk;
}

void EventQueue::append_locked(const std::string& text) {
  if (chunks_.empty() || chunks_.back().capacity - chunks_.back().used < text.size()) {
    if (!spares_.empty() && text.size() <= kChunkBytes) {
      chunks_.push_back(std::move(spares_.back()));
      spares_.pop_back();
    } else {
      chunks_.push_back(make_chunk_locked(text.size()));
    }
  }
  Chunk& last = chunks_.back();
  char* at = last.data.get() + last.used;
  std::memcpy(at, text.data(), text.size());
  last.used += text.size();
  ++last.events;
  events_.emplace_back(at, text.size());
}

boost::asio::awaitable<void> EventQueue::queue_event(EventJson event) {
  try_queue_event(event);
  co_return;
}

void EventQueue::release_spare_chunks() {
  std::vector<Chunk> released;
  released.reserve(kKeptChunks);
  {
    std::lock_guard lock(mutex_);
    for (Chunk& chunk : spares_) released.push_back(std::move(chunk));
    spares_.clear();
  }
}  // unmapped here, outside the lock

void EventQueue::set_batch_ready(size_t batch, std::function<void()> notify) {
  std::lock_guard lock(mutex_);
  ready_batch_ = notify ? batch : 0;
  batch_ready_ = std::move(notify);
}

void EventQueue::notify_batch_locked(size_t added) {
  if (!batch_ready_) return;
  const size_t now = events_.size();
  if (now >= ready_batch_ && now - added < ready_batch_) batch_ready_();
}

bool EventQueue::try_queue_event(EventJson& event) {
  size_t queued = 0;
  {
    std::lock_guard lock(mutex_);
    if (!is_full_locked()) {
      append_locked(event.text);
      queued = events_.size();
      notify_batch_locked(1);
    }
  }
  if (queued == 0) {
    kLog.warn("Event queue is full, dropping 1 event");
    return true;
  }
  kLog.debug("Event queue has {} events.", queued);
  return true;
}

boost::asio::awaitable<void> EventQueue::queue_events(std::vector<EventJson> events) {
  bool full = false;
  size_t queued = 0;
  {
    std::lock_guard lock(mutex_);
    full = is_full_locked();
    if (!full) {
      for (const EventJson& e : events) append_locked(e.text);
      queued = events_.size();
      notify_batch_locked(events.size());
    }
  }
  if (full) {
    kLog.warn("Event queue is full, dropping {} event(s)", events.size());
    co_return;
  }
  kLog.debug("Event queue has {} events.", queued);
}

boost::asio::awaitable<EventQueue::Batch> EventQueue::peek_oldest(size_t most) {
  Batch batch;
  {
    std::lock_guard lock(mutex_);
    batch.queued = events_.size();
    const size_t n = std::min(most, events_.size());
    batch.events.reserve(n);
    for (size_t i = 0; i < n; ++i) batch.events.push_back(EventJson{std::string(events_[i])});
  }
  co_return batch;
}

boost::asio::awaitable<EventQueue::BatchText> EventQueue::oldest_batch_text(size_t most) {
  BatchText batch;
  {
    std::lock_guard lock(mutex_);
    batch.queued = events_.size();
    batch.count = std::min(most, events_.size());
    if (batch.count > 0) {
      const auto first = events_.begin();
      batch.text = controlplane::events_batch_text(
          first, first + static_cast<std::ptrdiff_t>(batch.count), batch.count);
    }
  }
  co_return batch;
}

boost::asio::awaitable<size_t> EventQueue::remove_oldest(size_t count) {
  std::deque<Chunk> drained;
  size_t left = 0;
  {
    std::lock_guard lock(mutex_);
    const size_t n = std::min(count, events_.size());
    // The events are in chunk order: each removed one belongs to the first chunk still holding
    // events.
    const auto drain_front = [&] {
      Chunk& front = chunks_.front();
      if (spares_.size() < kKeptChunks && front.capacity == kChunkBytes) {
        front.used = 0;
        spares_.push_back(std::move(front));
      } else {
        drained.push_back(std::move(front));
      }
      chunks_.pop_front();
    };
    for (size_t i = 0; i < n; ++i) {
      while (chunks_.front().events == 0) drain_front();
      --chunks_.front().events;
    }
    events_.erase(events_.begin(), events_.begin() + static_cast<std::ptrdiff_t>(n));
    // Chunks left without events are freed (after the lock is let go), the last one too once
    // the queue is empty, so a drained burst gives its memory back (but for the one kept).
    while (!chunks_.empty() && chunks_.front().events == 0 &&
           (chunks_.size() > 1 || events_.empty())) {
      drain_front();
    }
    if (events_.empty()) {
      std::deque<std::string_view> none;
      none.swap(events_);
    }
    left = events_.size();
  }
  co_return left;
}

size_t EventQueue::chunks_mapped() {
  std::lock_guard lock(mutex_);
  return chunks_mapped_;
}

boost::asio::awaitable<size_t> EventQueue::size() {
  size_t n = 0;
  {
    std::lock_guard lock(mutex_);
    n = events_.size();
  }
  co_return n;
}

boost::asio::awaitable<std::string> EventQueue::joined_texts() {
  std::string out;
  {
    std::lock_guard lock(mutex_);
    for (size_t i = 0; i < events_.size(); ++i) {
      if (i != 0) out.append(", ");
      out.append(events_[i]);
    }
  }
  co_return out;
}

std::shared_ptr<EventQueue> event_queue() {
  static const std::shared_ptr<EventQueue> queue = std::make_shared<EventQueue>();
  return queue;
}

}  // namespace kestro::proxy
