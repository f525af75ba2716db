#pragma once
// Passing only a forced cancellation on to a parallel group.
//
// An Asio parallel group acts on the first cancellation request that reaches it, from its parent
// or from a member completing, and ignores every later one. A graceful request (`total`) that
// its members filter out (a coroutine accepts only `terminal` by default) would use up that one
// request: later the group could neither cancel the losers of its race nor be forced. So a
// group is awaited with its own slot, and only a forced request of the calling coroutine is
// passed on to it:
//
//   auto state = co_await asio::this_coro::cancellation_state;
//   TerminalCancellationForwarder forward(state.slot());
//   co_await group.async_wait(wait_for_one(),
//                             asio::bind_cancellation_slot(forward.slot(), asio::use_awaitable));

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/cancellation_type.hpp>

namespace kestro {

class TerminalCancellationForwarder {
 public:
  explicit TerminalCancellationForwarder(boost::asio::cancellation_slot parent) : parent_(parent) {
    if (parent_.is_connected()) {
      parent_.assign([this](boost::asio::cancellation_type type) {
        if ((type & boost::asio::cancellation_type::terminal) != boost::asio::cancellation_type::none) {
          signal_.emit(boost::asio::cancellation_type::terminal);
        }
      });
    }
  }
  ~TerminalCancellationForwarder() {
    if (parent_.is_connected()) parent_.clear();
  }
  TerminalCancellationForwarder(const TerminalCancellationForwarder&) = delete;
  TerminalCancellationForwarder& operator=(const TerminalCancellationForwarder&) = delete;

  boost::asio::cancellation_slot slot() noexcept { return signal_.slot(); }

 private:
  boost::asio::cancellation_slot parent_;
  boost::asio::cancellation_signal signal_;
};

}  // namespace kestro
