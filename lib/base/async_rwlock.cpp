#include "base/async_rwlock.hpp"

#include <boost/asio/async_result.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace kestro {

namespace asio = boost::asio;

bool AsyncRwLock::try_read() {
  std::lock_guard lock(state_);
  // Behind a queued writer even when only readers hold the lock: arrival order.
  if (writer_ || !waiters_.empty()) return false;
  ++readers_;
  return true;
}

bool AsyncRwLock::try_write() {
  std::lock_guard lock(state_);
  if (writer_ || readers_ > 0 || !waiters_.empty()) return false;
  writer_ = true;
  return true;
}

asio::awaitable<AsyncRwLock::ReadGuard> AsyncRwLock::read() {
  if (try_read()) co_return ReadGuard(this);
  auto guard = co_await read_queued();
  co_return std::move(guard);
}

asio::awaitable<AsyncRwLock::WriteGuard> AsyncRwLock::write() {
  if (try_write()) co_return WriteGuard(this);
  auto guard = co_await write_queued();
  co_return std::move(guard);
}

asio::awaitable<AsyncRwLock::ReadGuard> AsyncRwLock::read_queued() {
  return asio::async_initiate<const asio::use_awaitable_t<>&, void(ReadGuard)>(
      [this](auto handler) {
        Completion<ReadGuard> done(std::move(handler));
        {
          std::lock_guard lock(state_);
          // Behind a queued writer even when only readers hold the lock: arrival order.
          if (writer_ || !waiters_.empty()) {
            waiters_.push_back(Waiter{false, std::move(done), {}});
            return;
          }
          ++readers_;
        }
        done(ReadGuard(this));
      },
      asio::use_awaitable);
}

asio::awaitable<AsyncRwLock::WriteGuard> AsyncRwLock::write_queued() {
  return asio::async_initiate<const asio::use_awaitable_t<>&, void(WriteGuard)>(
      [this](auto handler) {
        Completion<WriteGuard> done(std::move(handler));
        {
          std::lock_guard lock(state_);
          if (writer_ || readers_ > 0 || !waiters_.empty()) {
            waiters_.push_back(Waiter{true, {}, std::move(done)});
            return;
          }
          writer_ = true;
        }
        done(WriteGuard(this));
      },
      asio::use_awaitable);
}

void AsyncRwLock::admit(std::deque<Waiter>& out) {
  while (!waiters_.empty() && !writer_) {
    Waiter& next = waiters_.front();
    if (next.writer) {
      if (readers_ > 0) return;
      writer_ = true;
    } else {
      ++readers_;
    }
    out.push_back(std::move(next));
    waiters_.pop_front();
  }
}

void AsyncRwLock::complete(AsyncRwLock* self, std::deque<Waiter>& admitted) {
  for (auto& w : admitted) {
    if (w.writer) {
      w.writer_done(WriteGuard(self));
    } else {
      w.reader_done(ReadGuard(self));
    }
  }
}

// Without waiters a release is the count alone: a deque, even an empty one, costs two
// allocations, and the uncontended release is what every cached lookup pays.
void AsyncRwLock::unlock_shared() {
  std::unique_lock lock(state_);
  --readers_;
  if (waiters_.empty()) return;
  std::deque<Waiter> admitted;
  admit(admitted);
  lock.unlock();
  complete(this, admitted);
}

void AsyncRwLock::unlock() {
  std::unique_lock lock(state_);
  writer_ = false;
  if (waiters_.empty()) return;
  std::deque<Waiter> admitted;
  admit(admitted);
  lock.unlock();
  complete(this, admitted);
}

}  // namespace kestro
