#include "base/async_rwlock.hpp"

#include <boost/asio/async_result.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace kestro {

namespace asio = boost::asio;

asio::awaitable<AsyncRwLock::ReadGuard> AsyncRwLock::read() {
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

asio::awaitable<AsyncRwLock::WriteGuard> AsyncRwLock::write() {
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

void AsyncRwLock::unlock_shared() {
  std::deque<Waiter> admitted;
  {
    std::lock_guard lock(state_);
    --readers_;
    admit(admitted);
  }
  complete(this, admitted);
}

void AsyncRwLock::unlock() {
  std::deque<Waiter> admitted;
  {
    std::lock_guard lock(state_);
    writer_ = false;
    admit(admitted);
  }
  complete(this, admitted);
}

}  // namespace kestro
