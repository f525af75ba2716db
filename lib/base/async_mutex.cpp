#include "base/async_mutex.hpp"

#include <boost/asio/async_result.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace kestro {

namespace asio = boost::asio;

asio::awaitable<AsyncMutex::Guard> AsyncMutex::lock() {
  return asio::async_initiate<const asio::use_awaitable_t<>&, void(Guard)>(
      [this](auto handler) {
        Completion<Guard> done(std::move(handler));
        {
          std::lock_guard lock(state_);
          if (locked_) {
            waiters_.push_back(std::move(done));
            return;
          }
          locked_ = true;
        }
        done(Guard(this));
      },
      asio::use_awaitable);
}

std::optional<AsyncMutex::Guard> AsyncMutex::try_lock() {
  std::lock_guard lock(state_);
  if (locked_) return std::nullopt;
  locked_ = true;
  return Guard(this);
}

void AsyncMutex::unlock() {
  Completion<Guard> next;
  {
    std::lock_guard lock(state_);
    if (waiters_.empty()) {
      locked_ = false;
      return;
    }
    // The lock passes straight to the first waiter: `locked_` stays set.
    next = std::move(waiters_.front());
    waiters_.pop_front();
  }
  next(Guard(this));
}

}  // namespace kestro
