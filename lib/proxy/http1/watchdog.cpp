// The watchdog's limits and its log lines, shared by the serving of a whole connection and of a
// parked one.
#include <chrono>

#include "proxy/http1/http1_server.hpp"

namespace kestro::proxy::detail {

void log_inactivity(const HttpHandler& handler) {
  kServeLog.warn("Closing persistent HTTP/1.1 connection after inactivity of {} seconds.",
                 handler.inactivity_timeout_secs());
}

FirstByteWait first_byte_wait(const HttpHandler& handler) {
  const auto header_timeout = std::chrono::seconds(kHeaderReadTimeoutSecs);
  const auto watchdog_first =
      std::chrono::seconds(handler.inactivity_timeout_secs()) + std::chrono::seconds(1);
  const bool head_first = header_timeout <= watchdog_first;
  return {head_first, head_first ? header_timeout : watchdog_first};
}
void log_first_byte_timeout(const HttpHandler& handler, const FirstByteWait& wait) {
  if (wait.head_first) {
    kServeLog.warn("HTTP/1.1 serve connection failed: {}",
                   "timeout while reading the request head");
  } else {
    log_inactivity(handler);
  }
}

Duration first_head_limit(std::chrono::nanoseconds elapsed) {
  const auto header_timeout = std::chrono::seconds(kHeaderReadTimeoutSecs);
  return elapsed >= header_timeout ? Duration::from_secs(0)
                                   : Duration::from_chrono(header_timeout - elapsed);
}

}  // namespace kestro::proxy::detail
