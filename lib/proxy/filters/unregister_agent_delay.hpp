#pragma once
// Request filter 4: waits while the agent proxy is unregistered and the delay window is open.

#include <memory>

#include "proxy/exchange/filter.hpp"
#include "proxy/resolution/unregistered_agent_delay.hpp"

namespace kestro::proxy::filters {

class UnregisterAgentDelay final : public Filter {
 public:
  explicit UnregisterAgentDelay(std::unique_ptr<UnregisteredAgentHandling> handling)
      : handling_(std::move(handling)) {}
  std::string_view name() const noexcept override { return "UnregisterAgentDelay"; }
  const FilterEntry& entry() const noexcept override;
  Started start(ExchangeContext& context, WorkloadMessage& message) override;

 private:
  boost::asio::awaitable<Finish> delay();
  std::unique_ptr<UnregisteredAgentHandling> handling_;
};

}  // namespace kestro::proxy::filters
