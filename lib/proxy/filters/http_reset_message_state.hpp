#pragma once
// First filter of both chains: clears the per-message event state, keeping on the response side
// the failure record of an exchange that the proxy answered itself.

#include "proxy/exchange/filter.hpp"

namespace kestro::proxy::filters {

class HttpResetMessageState final : public ImmediateFilter {
 public:
  explicit HttpResetMessageState(ChainSide side) : side_(side) {}
  std::string_view name() const noexcept override { return "HttpResetMessageState"; }
  const FilterEntry& entry() const noexcept override;

 private:
  Finish run(ExchangeContext& context, WorkloadMessage& message) override;
  ChainSide side_;
};

// Clears reason, reason override, outcome, severity, event and injection results.
void reset_message_state(ExchangeContext& context);

}  // namespace kestro::proxy::filters
