#pragma once
// A mutual-exclusion lock for coroutines: a task that waits for it suspends instead of blocking
// its thread. Waiters get the lock in arrival order; the lock passes from the holder straight to
// the next waiter. Every acquisition resumes the task through its executor. Waiting cannot be cancelled, so hold the lock
// only for short, non-suspending work.

#include <deque>
#include <mutex>
#include <optional>

#include <boost/asio/awaitable.hpp>

#include "base/async_completion.hpp"

namespace kestro {

class AsyncMutex {
 public:
  // Owns the lock until destroyed (or moved from).
  class Guard {
   public:
    Guard(Guard&& other) noexcept : mutex_(std::exchange(other.mutex_, nullptr)) {}
    Guard& operator=(Guard&&) = delete;
    ~Guard() {
      if (mutex_) mutex_->unlock();
    }

   private:
    friend class AsyncMutex;
    explicit Guard(AsyncMutex* mutex) noexcept : mutex_(mutex) {}
    AsyncMutex* mutex_;
  };

  AsyncMutex() = default;
  AsyncMutex(const AsyncMutex&) = delete;
  AsyncMutex& operator=(const AsyncMutex&) = delete;

  boost::asio::awaitable<Guard> lock();
  // The lock at once when it is free (no suspension, no trip through the executor), else none.
  std::optional<Guard> try_lock();

 private:
  void unlock();

  std::mutex state_;
  bool locked_ = false;
  std::deque<Completion<Guard>> waiters_;
};

}  // namespace kestro
