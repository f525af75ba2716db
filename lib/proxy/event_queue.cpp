#include "proxy/event_queue.hpp"

#include <atomic>
#include <mutex>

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

EventQueue::EventQueue(std::optional<size_t> bound)
    : bound_(bound ? *bound : event_queue_bound()) {}

bool EventQueue::is_full_locked() const {
  if (events_.size() > bound_) {
    kLog.error("Reached event queue memory boundary of {}", bound_);
    return true;
  }
  return false;
}

boost::asio::awaitable<void> EventQueue::queue_event(EventJson event) {
  size_t queued = 0;
  {
    std::lock_guard lock(mutex_);
    if (!is_full_locked()) {
      events_.push_back(std::move(event));
      queued = events_.size();
    }
  }
  if (queued == 0) {
    kLog.warn("Event queue is full, dropping 1 event");
    co_return;
  }
  kLog.debug("Event queue has {} events.", queued);
}

boost::asio::awaitable<void> EventQueue::queue_events(std::vector<EventJson> events) {
  bool full = false;
  size_t queued = 0;
  {
    std::lock_guard lock(mutex_);
    full = is_full_locked();
    if (!full) {
      for (EventJson& e : events) events_.push_back(std::move(e));
      queued = events_.size();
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
    batch.events.assign(events_.begin(), events_.begin() + static_cast<std::ptrdiff_t>(n));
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
      // The texts are joined in place; `events_batch_text` over a span would need them copied
      // out of the deque first.
      const auto first = events_.begin();
      const auto last = first + static_cast<std::ptrdiff_t>(batch.count);
      batch.text = controlplane::events_batch_text(first, last, batch.count);
    }
  }
  co_return batch;
}

boost::asio::awaitable<size_t> EventQueue::remove_oldest(size_t count) {
  std::deque<EventJson> drained;
  size_t left = 0;
  {
    std::lock_guard lock(mutex_);
    const size_t n = std::min(count, events_.size());
    events_.erase(events_.begin(), events_.begin() + static_cast<std::ptrdiff_t>(n));
    // Give the memory of a drained burst back rather than keep the deque's blocks (freed after
    // the lock is let go).
    if (events_.empty()) drained.swap(events_);
    left = events_.size();
  }
  co_return left;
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
      out.append(events_[i].text);
    }
  }
  co_return out;
}

std::shared_ptr<EventQueue> event_queue() {
  static const std::shared_ptr<EventQueue> queue = std::make_shared<EventQueue>();
  return queue;
}

}  // namespace kestro::proxy
