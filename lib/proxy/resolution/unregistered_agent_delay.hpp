#pragma once
// Holding requests back while the agent proxy is not registered, within a delay window that
// opens at the first check (monotonic clock). The desktop daemon configures a delay of 0 ms and
// a window of 0 s, so no request waits; other settings take effect as configured.

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>

#include <boost/asio/awaitable.hpp>

#include "base/clock.hpp"

namespace kestro::proxy {

// Whether the agent proxy is registered with the control plane.
class RegistrationChecking {
 public:
  virtual ~RegistrationChecking() = default;
  virtual boost::asio::awaitable<bool> agent_proxy_is_registered() = 0;
};

// The checker of this program: registration is never recorded, so it always answers false.
std::shared_ptr<RegistrationChecking> default_registration_checker();

class UnregisteredAgentOperations {
 public:
  virtual ~UnregisteredAgentOperations() = default;
  virtual std::unique_ptr<UnregisteredAgentOperations> clone() const = 0;
  virtual boost::asio::awaitable<bool> is_registered() = 0;
  virtual boost::asio::awaitable<void> delay() = 0;
  virtual bool is_within_delay_window() = 0;
  // False when no exchange can ever be held back (a window of 0 s never opens).
  virtual bool can_delay() const { return true; }
};

class UnregisteredAgentHandling {
 public:
  virtual ~UnregisteredAgentHandling() = default;
  virtual std::unique_ptr<UnregisteredAgentHandling> clone() const = 0;
  virtual boost::asio::awaitable<void> delay_if_unregistered() = 0;
  // True when `delay_if_unregistered` would return at once for every exchange, so there is
  // nothing to await.
  virtual bool never_delays() const { return false; }
};

// The instant the delay window opened: set once, at the first window check.
class DelayWindowStart {
 public:
  MonotonicTime get_or_set(MonotonicTime now);

 private:
  std::once_flag once_;
  MonotonicTime start_{};
};

class UnregisteredAgentDelayOps final : public UnregisteredAgentOperations {
 public:
  // `window` defaults to the process-wide start; `checker` to the default checker.
  UnregisteredAgentDelayOps(uint64_t delay_ms, uint64_t window_secs,
                            std::shared_ptr<const Clocks> clocks,
                            std::shared_ptr<RegistrationChecking> checker = nullptr,
                            std::shared_ptr<DelayWindowStart> window = nullptr);

  std::unique_ptr<UnregisteredAgentOperations> clone() const override;
  boost::asio::awaitable<bool> is_registered() override;
  boost::asio::awaitable<void> delay() override;
  bool is_within_delay_window() override;
  bool can_delay() const override { return window_secs_ > 0; }

 private:
  uint64_t delay_ms_;
  uint64_t window_secs_;
  std::shared_ptr<const Clocks> clocks_;
  std::shared_ptr<RegistrationChecking> checker_;
  std::shared_ptr<DelayWindowStart> window_;
};

class DefaultUnregisteredAgentHandling final : public UnregisteredAgentHandling {
 public:
  explicit DefaultUnregisteredAgentHandling(std::unique_ptr<UnregisteredAgentOperations> ops)
      : ops_(std::move(ops)) {}
  std::unique_ptr<UnregisteredAgentHandling> clone() const override;
  boost::asio::awaitable<void> delay_if_unregistered() override;
  bool never_delays() const override { return !ops_->can_delay(); }

 private:
  std::unique_ptr<UnregisteredAgentOperations> ops_;
};

std::unique_ptr<UnregisteredAgentOperations> new_unregistered_agent_operations(
    uint64_t delay_ms, uint64_t window_secs, std::shared_ptr<const Clocks> clocks);

}  // namespace kestro::proxy
