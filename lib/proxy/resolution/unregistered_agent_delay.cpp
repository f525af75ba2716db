#include "proxy/resolution/unregistered_agent_delay.hpp"

#include <chrono>

#include "base/duration.hpp"
#include "base/logging.hpp"

namespace kestro::proxy {

namespace asio = boost::asio;

namespace {

constexpr log::Target kLog{"kestro_proxy::protocols::unregistered_agent_delay"};

class NeverRegistered final : public RegistrationChecking {
 public:
  asio::awaitable<bool> agent_proxy_is_registered() override { co_return false; }
};

std::shared_ptr<DelayWindowStart> process_window() {
  static const auto window = std::make_shared<DelayWindowStart>();
  return window;
}

}  // namespace

std::shared_ptr<RegistrationChecking> default_registration_checker() {
  static const auto checker = std::make_shared<NeverRegistered>();
  return checker;
}

MonotonicTime DelayWindowStart::get_or_set(MonotonicTime now) {
  std::call_once(once_, [&] { start_ = now; });
  return start_;
}

UnregisteredAgentDelayOps::UnregisteredAgentDelayOps(uint64_t delay_ms, uint64_t window_secs,
                                                     std::shared_ptr<const Clocks> clocks,
                                                     std::shared_ptr<RegistrationChecking> checker,
                                                     std::shared_ptr<DelayWindowStart> window)
    : delay_ms_(delay_ms),
      window_secs_(window_secs),
      clocks_(std::move(clocks)),
      checker_(checker ? std::move(checker) : default_registration_checker()),
      window_(window ? std::move(window) : process_window()) {}

std::unique_ptr<UnregisteredAgentOperations> UnregisteredAgentDelayOps::clone() const {
  return std::make_unique<UnregisteredAgentDelayOps>(*this);
}

asio::awaitable<bool> UnregisteredAgentDelayOps::is_registered() {
  bool registered = co_await checker_->agent_proxy_is_registered();
  co_return registered;
}

asio::awaitable<void> UnregisteredAgentDelayOps::delay() {
  kLog.info(
      "A request was received, but the Agent Proxy is currently unregistered. Waiting {} "
      "milliseconds before handling the request.",
      delay_ms_);
  co_await clocks_->sleep_for(Duration::from_millis(delay_ms_));
}

bool UnregisteredAgentDelayOps::is_within_delay_window() {
  MonotonicTime now = clocks_->monotonic_now();
  MonotonicTime start = window_->get_or_set(now);
  auto elapsed = std::chrono::duration_cast<std::chrono::seconds>(now - start).count();
  return elapsed >= 0 && static_cast<uint64_t>(elapsed) < window_secs_;
}

std::unique_ptr<UnregisteredAgentHandling> DefaultUnregisteredAgentHandling::clone() const {
  return std::make_unique<DefaultUnregisteredAgentHandling>(ops_->clone());
}

asio::awaitable<void> DefaultUnregisteredAgentHandling::delay_if_unregistered() {
  bool registered = co_await ops_->is_registered();
  if (registered) co_return;
  if (!ops_->is_within_delay_window()) co_return;
  co_await ops_->delay();
}

std::unique_ptr<UnregisteredAgentOperations> new_unregistered_agent_operations(
    uint64_t delay_ms, uint64_t window_secs, std::shared_ptr<const Clocks> clocks) {
  return std::make_unique<UnregisteredAgentDelayOps>(delay_ms, window_secs, std::move(clocks));
}

}  // namespace kestro::proxy
