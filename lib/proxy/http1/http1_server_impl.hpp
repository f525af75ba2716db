#pragma once
// The serving of a connection over any stream, whole or part by part (http1_server.hpp), and
// with it every template of that serving: a file that builds the serving for a stream includes
// this header and instantiates it there, for example
//   template class Http1Connection<boost::asio::ip::tcp::socket>;
// The production streams are built in tcp_serving.cpp and tls_serving.cpp.

#include <chrono>
#include <memory>
#include <optional>
#include <utility>

#include "base/timeout.hpp"
#include "proxy/http1/http1_server.hpp"
#include "proxy/http1/request_reading_impl.hpp"
#include "proxy/http1/watchdog_impl.hpp"

namespace kestro::proxy {

template <class Stream>
boost::asio::awaitable<std::optional<UpgradeHandoff>> serve_http1_connection(Stream& stream,
                                                                             ConnectionState& state,
                                                                             HttpHandler& handler) {
  const Clocks& clocks = handler.clocks();
  const detail::FirstByteWait first = detail::first_byte_wait(handler);
  const MonotonicTime start = clocks.monotonic_now();
  boost::beast::flat_buffer buffer(kMaxReadBuffer);
  auto waited = co_await with_timeout(clocks, Duration::from_chrono(first.limit),
                                      detail::wait_for_bytes(stream, buffer));
  if (!waited) {
    detail::log_first_byte_timeout(handler, first);
    co_return std::nullopt;
  }
  if (*waited) co_return std::nullopt;
  const Duration head_limit = detail::first_head_limit(clocks.monotonic_now() - start);
  detail::ServedPart served = co_await detail::serve_with_watchdog(stream, buffer, state, handler,
                                                                   head_limit, false, false);
  co_return std::move(served.handoff);
}

template <class Stream>
Http1Connection<Stream>::Http1Connection(Stream& stream, ConnectionState state,
                                         HttpHandler& handler)
    : stream_(stream), state_(std::move(state)), handler_(handler) {}

template <class Stream>
boost::asio::awaitable<ConnectionStep> Http1Connection<Stream>::run(boost::asio::ip::tcp::socket&,
                                                                    ConnectionWake wake) {
  const Clocks& clocks = handler_.clocks();
  const MonotonicTime now = clocks.monotonic_now();
  switch (wake) {
    case ConnectionWake::Start:
      start_ = now;
      co_return park();
    case ConnectionWake::Deadline:
      if (!started_) {
        detail::log_first_byte_timeout(handler_, detail::first_byte_wait(handler_));
        break;
      }
      // The watchdog's rule: no request started for the inactivity time-out.
      if (now - state_.last_activity < inactivity_limit()) co_return park();
      detail::log_inactivity(handler_);
      break;
    case ConnectionWake::Closed:
      break;
    case ConnectionWake::Readable: {
      Duration head_limit = Duration::from_secs(kHeaderReadTimeoutSecs);
      if (!started_) {
        started_ = true;
        head_limit = detail::first_head_limit(now - start_);
      }
      detail::ServedPart part = co_await detail::serve_with_watchdog(
          stream_, buffer_, state_, handler_, head_limit, true, true);
      if (part.handoff) {
        auto next = upgrade(std::move(*part.handoff));
        if (next) co_return ConnectionStep{std::nullopt, std::move(next)};
      } else if (part.idle) {
        co_return park();
      }
      break;
    }
  }
  co_await finish();
  co_return ConnectionStep{};
}

template <class Stream>
boost::asio::awaitable<void> Http1Connection<Stream>::finish() {
  co_return;
}

template <class Stream>
std::unique_ptr<ConnectionTakeover> Http1Connection<Stream>::upgrade(UpgradeHandoff) {
  return nullptr;
}

template <class Stream>
std::chrono::seconds Http1Connection<Stream>::inactivity_limit() const {
  return std::chrono::seconds(handler_.inactivity_timeout_secs());
}

template <class Stream>
ConnectionStep Http1Connection<Stream>::park() {
  if constexpr (requires { stream_.release_idle_memory(); }) stream_.release_idle_memory();
  const Clocks& clocks = handler_.clocks();
  ConnectionParking parking;
  parking.clocks = &clocks;
  if (!started_) {
    // Before its first byte: the earlier of the head time-out and the watchdog's first check.
    parking.deadline =
        add_clamped(start_, Duration::from_chrono(detail::first_byte_wait(handler_).limit));
  } else {
    const MonotonicTime now = clocks.monotonic_now();
    const auto elapsed = now - state_.last_activity;
    parking.deadline = elapsed >= inactivity_limit()
                           ? now
                           : add_clamped(now, Duration::from_chrono(inactivity_limit() - elapsed +
                                                                    std::chrono::seconds(1)));
  }
  if constexpr (requires { stream_.has_buffered_input(); }) {
    parking.ready = stream_.has_buffered_input();
  }
  return ConnectionStep{parking, nullptr};
}

}  // namespace kestro::proxy
