#pragma once
// A read-write lock for coroutines: a waiting task suspends instead of blocking its thread.
// Waiters are served in arrival order: a writer waiting behind readers is not overtaken by
// readers that come after it, and readers that queue up together behind a writer are let in
// together. The lock passes straight from the releasing holder to the next waiters, which resume
// through their executors; a task that finds the lock free takes it without suspending. Waiting
// cannot be cancelled, so hold the lock only for short, non-suspending work.
//
// `RwLocked<T>` is a value owned by such a lock, reached only through its guards; caches are
// shared as `std::shared_ptr<RwLocked<Cache>>`.

#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "base/async_completion.hpp"

namespace kestro {

class AsyncRwLock {
 public:
  class ReadGuard {
   public:
    ReadGuard(ReadGuard&& other) noexcept : lock_(std::exchange(other.lock_, nullptr)) {}
    ReadGuard& operator=(ReadGuard&&) = delete;
    ~ReadGuard() {
      if (lock_) lock_->unlock_shared();
    }

   private:
    friend class AsyncRwLock;
    explicit ReadGuard(AsyncRwLock* lock) noexcept : lock_(lock) {}
    AsyncRwLock* lock_;
  };

  class WriteGuard {
   public:
    WriteGuard(WriteGuard&& other) noexcept : lock_(std::exchange(other.lock_, nullptr)) {}
    WriteGuard& operator=(WriteGuard&&) = delete;
    ~WriteGuard() {
      if (lock_) lock_->unlock();
    }

   private:
    friend class AsyncRwLock;
    explicit WriteGuard(AsyncRwLock* lock) noexcept : lock_(lock) {}
    AsyncRwLock* lock_;
  };

  AsyncRwLock() = default;
  AsyncRwLock(const AsyncRwLock&) = delete;
  AsyncRwLock& operator=(const AsyncRwLock&) = delete;

  boost::asio::awaitable<ReadGuard> read();
  boost::asio::awaitable<WriteGuard> write();

 private:
  bool try_read();
  bool try_write();
  boost::asio::awaitable<ReadGuard> read_queued();
  boost::asio::awaitable<WriteGuard> write_queued();

  struct Waiter {
    bool writer;
    Completion<ReadGuard> reader_done;
    Completion<WriteGuard> writer_done;
  };

  void unlock_shared();
  void unlock();
  // With `state_` held: takes the waiters that may enter now, to be completed after release.
  void admit(std::deque<Waiter>& out);
  static void complete(AsyncRwLock* self, std::deque<Waiter>& admitted);

  std::mutex state_;
  size_t readers_ = 0;
  bool writer_ = false;
  std::deque<Waiter> waiters_;
};

template <class T>
class RwLocked {
 public:
  class ReadGuard {
   public:
    const T& operator*() const noexcept { return *value_; }
    const T* operator->() const noexcept { return value_; }

   private:
    friend class RwLocked;
    ReadGuard(AsyncRwLock::ReadGuard guard, const T* value)
        : guard_(std::move(guard)), value_(value) {}
    AsyncRwLock::ReadGuard guard_;
    const T* value_;
  };
  class WriteGuard {
   public:
    T& operator*() const noexcept { return *value_; }
    T* operator->() const noexcept { return value_; }

   private:
    friend class RwLocked;
    WriteGuard(AsyncRwLock::WriteGuard guard, T* value) : guard_(std::move(guard)), value_(value) {}
    AsyncRwLock::WriteGuard guard_;
    T* value_;
  };

  explicit RwLocked(std::unique_ptr<T> value) : value_(std::move(value)) {}

  boost::asio::awaitable<ReadGuard> read() {
    auto guard = co_await lock_.read();
    co_return ReadGuard(std::move(guard), value_.get());
  }
  boost::asio::awaitable<WriteGuard> write() {
    auto guard = co_await lock_.write();
    co_return WriteGuard(std::move(guard), value_.get());
  }

 private:
  AsyncRwLock lock_;
  std::unique_ptr<T> value_;
};

}  // namespace kestro
