#pragma once
// Deadlines for the waits of tests. A wait that runs out throws, which fails the running test
// with the message (GoogleTest reports the exception) instead of hanging until CTest's limit.
//
//   wait_until([&] { return proxy.open_connections() == 0; }, "the connections to close");
//   wait_until([&] { return f.wait_for(0s) == std::future_status::ready; }, "the reply",
//              [&] { io.run_one_for(20ms); });

#include <chrono>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>

namespace kestro::testing {

// Real time a test waits for something that a correct program does at once: generous, so that a
// loaded machine never trips it, and far below CTest's 900 s.
inline constexpr std::chrono::seconds kWaitLimit{60};

[[noreturn]] inline void wait_ran_out(std::string_view what, std::chrono::milliseconds limit) {
  throw std::runtime_error("Gave up after " + std::to_string(limit.count()) + " ms waiting for " +
                           std::string(what));
}

// Calls `step` (by default: yields the thread) until `done()` holds.
template <class Done, class Step>
void wait_until(Done done, std::string_view what, Step step,
                std::chrono::milliseconds limit = kWaitLimit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= deadline) wait_ran_out(what, limit);
    step();
  }
}

template <class Done>
void wait_until(Done done, std::string_view what, std::chrono::milliseconds limit = kWaitLimit) {
  wait_until(
      done, what, [] { std::this_thread::sleep_for(std::chrono::milliseconds(1)); }, limit);
}

}  // namespace kestro::testing
