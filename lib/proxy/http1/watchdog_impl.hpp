#pragma once
// The inactivity watchdog and the request loop raced against it.
// Template definitions of http1_server.hpp's serving (http1_server_impl.hpp includes them all).

#include <chrono>
#include <exception>
#include <type_traits>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/this_coro.hpp>

#include "proxy/http1/http1_server.hpp"
#include "proxy/http1/request_serving_impl.hpp"

namespace kestro::proxy::detail {

// The inactivity watchdog, with no coroutine of its own: one callback wait on the handler's
// clocks at a time. Completes once no request has started for the inactivity time-out, checking
// again when each wait ends, or once cancelled through its handler's slot.
template <class Completion>
struct InactivityWatch {
  boost::asio::any_io_executor executor;
  const ConnectionState* state;
  const HttpHandler* handler;
  Completion completion;

  // Waits for the remaining time plus one second (at once when none remains).
  void arm() {
    const Clocks& clocks = handler->clocks();
    const auto limit = std::chrono::seconds(handler->inactivity_timeout_secs());
    const MonotonicTime now = clocks.monotonic_now();
    const auto elapsed = now - state->last_activity;
    const MonotonicTime deadline =
        elapsed >= limit
            ? now
            : add_clamped(now, Duration::from_chrono(limit - elapsed + std::chrono::seconds(1)));
    auto slot = boost::asio::get_associated_cancellation_slot(completion);
    const boost::asio::any_io_executor on = executor;
    clocks.wait_until(on, deadline, slot, [self = std::move(*this)](bool reached) mutable {
      if (reached && self.handler->clocks().monotonic_now() - self.state->last_activity <
                         std::chrono::seconds(self.handler->inactivity_timeout_secs())) {
        self.arm();
        return;
      }
      std::move(self.completion)();
    });
  }
};

template <class Token>
auto async_inactivity_watch(boost::asio::any_io_executor executor, const ConnectionState& state,
                            const HttpHandler& handler, Token&& token) {
  return boost::asio::async_initiate<Token, void()>(
      [](auto completion, boost::asio::any_io_executor executor, const ConnectionState* state,
         const HttpHandler* handler) {
        InactivityWatch<std::decay_t<decltype(completion)>>{std::move(executor), state, handler,
                                                            std::move(completion)}
            .arm();
      },
      token, std::move(executor), &state, &handler);
}

// The request loop raced against the watchdog, once the first byte has come (a frame of its own,
// so that a connection still waiting for its first byte holds none of this). The arguments are
// `serve_requests`'.
template <class Stream>
boost::asio::awaitable<ServedPart> serve_with_watchdog(Stream& stream,
                                                       boost::beast::flat_buffer& buffer,
                                                       ConnectionState& state, HttpHandler& handler,
                                                       Duration first_head_limit, bool return_idle,
                                                       bool read_first) {
  namespace asio = boost::asio;
  auto ex = co_await asio::this_coro::executor;
  auto [order, serve_error, served] =
      co_await asio::experimental::make_parallel_group(
          asio::co_spawn(ex,
                         detail::serve_requests(stream, buffer, state, handler, first_head_limit,
                                                return_idle, read_first),
                         asio::deferred),
          detail::async_inactivity_watch(ex, state, handler, asio::deferred))
          .async_wait(asio::experimental::wait_for_one(), asio::deferred);
  if (order[0] == 1) {
    log_inactivity(handler);
    co_return ServedPart{};
  }
  if (serve_error) {
    try {
      std::rethrow_exception(serve_error);
    } catch (const std::exception& e) {
      detail::kServeLog.warn("HTTP/1.1 serve connection failed: {}", e.what());
    }
    co_return ServedPart{};
  }
  co_return std::move(served);
}

}  // namespace kestro::proxy::detail
