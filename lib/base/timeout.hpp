#pragma once
// Time-outs on the injectable clocks. Every time-out of the program is an operation raced
// against a sleep of the monotonic clock (`Clocks::sleep_for`), never a socket's own expiry or a
// bare Asio timer, so that a fake clock drives all of them in tests.
//
// The loser of the race is cancelled through its cancellation slot and awaited before the race
// completes: the operation must honour terminal cancellation, as Asio's socket, timer and
// composed operations do. Example:
//   auto n = co_await with_timeout(*clocks, Duration::from_secs(30),
//                                  socket.async_read_some(buffer, use_awaitable));
//   if (!n) { /* timed out; the read was cancelled */ }

#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/this_coro.hpp>
#include <exception>
#include <memory>
#include <optional>
#include <utility>
#include <variant>

#include "base/clock.hpp"
#include "base/duration.hpp"

namespace kestro {
namespace detail {

template <class T>
boost::asio::awaitable<std::optional<T>> wrap_optional(boost::asio::awaitable<T> op) {
  co_return std::optional<T>(co_await std::move(op));
}
inline boost::asio::awaitable<std::optional<std::monostate>> wrap_optional(
    boost::asio::awaitable<void> op) {
  co_await std::move(op);
  co_return std::monostate{};
}

// The first of the two to complete wins, whether it returned or threw (the awaitable operators'
// `||` waits for a success instead, which would turn a failing operation into a time-out).
template <class T>
boost::asio::awaitable<std::optional<T>> race_sleep(const Clocks& clocks, Duration limit,
                                                    boost::asio::awaitable<std::optional<T>> op) {
  namespace asio = boost::asio;
  auto ex = co_await asio::this_coro::executor;
  auto [order, op_error, op_result, sleep_error, slept] =
      co_await asio::experimental::make_parallel_group(
          asio::co_spawn(ex, std::move(op), asio::deferred),
          asio::co_spawn(ex, clocks.sleep_for(limit), asio::deferred))
          .async_wait(asio::experimental::wait_for_one(), asio::deferred);
  (void)sleep_error;
  (void)slept;
  if (order[0] != 0) co_return std::nullopt;
  if (op_error) std::rethrow_exception(op_error);
  co_return std::move(op_result);
}

}  // namespace detail

// The operation's result, or nothing when `limit` passed first (the operation was cancelled).
// An exception of the operation propagates.
template <class T>
boost::asio::awaitable<std::optional<T>> with_timeout(const Clocks& clocks, Duration limit,
                                                      boost::asio::awaitable<T> op) {
  return detail::race_sleep<T>(clocks, limit, detail::wrap_optional(std::move(op)));
}

// True when the operation completed within `limit`; false when it was cancelled for time.
inline boost::asio::awaitable<bool> with_timeout(const Clocks& clocks, Duration limit,
                                                 boost::asio::awaitable<void> op) {
  auto done = co_await detail::race_sleep<std::monostate>(clocks, limit,
                                                          detail::wrap_optional(std::move(op)));
  co_return done.has_value();
}

// The operation within `limit`, where the limit closes `socket` instead of cancelling the
// operation: a cancellation that comes while a composed operation (an HTTP read, a TLS handshake)
// is between two of its steps finds no operation to end and is lost, where a closed socket fails
// whatever step comes next. Nothing when the limit passed first (the socket is then closed). Runs
// on the caller's executor, which the socket's operations use too; `socket` outlives the call.
template <class T, class Socket>
boost::asio::awaitable<std::optional<T>> with_closing_timeout(const Clocks& clocks, Duration limit,
                                                              Socket& socket,
                                                              boost::asio::awaitable<T> op) {
  namespace asio = boost::asio;
  struct Watch {
    asio::cancellation_signal cancel;
    bool over = false;
    bool passed = false;
  };
  auto watch = std::make_shared<Watch>();
  const auto executor = co_await asio::this_coro::executor;
  clocks.wait_until(executor, add_clamped(clocks.monotonic_now(), limit), watch->cancel.slot(),
                    [watch, &socket](bool reached) {
                      if (!reached || watch->over) return;
                      watch->passed = true;
                      boost::system::error_code ignored;
                      socket.close(ignored);
                    });
  // Withdrawn however the operation ends, an exception included.
  struct Withdraw {
    Watch& watch;
    ~Withdraw() {
      watch.over = true;
      watch.cancel.emit(asio::cancellation_type::terminal);
    }
  };
  std::optional<T> result;
  {
    Withdraw withdraw{*watch};
    result.emplace(co_await std::move(op));
  }
  if (watch->passed) co_return std::nullopt;
  co_return result;
}

}  // namespace kestro
