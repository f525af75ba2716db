#pragma once
// Request filter 17 and response filter 5: builds the access event of the message (the request
// as the client sent it, or the response as the client will receive it) into `event`, written
// straight to its JSON text.

#include <memory>

#include "base/clock.hpp"
#include "proxy/exchange/filter.hpp"

namespace kestro::proxy::filters {

class EventBuilder final : public ImmediateFilter {
 public:
  EventBuilder(ChainSide side, std::shared_ptr<const Clocks> clocks)
      : side_(side), clocks_(std::move(clocks)) {}
  ChainSide side() const noexcept { return side_; }
  std::string_view name() const noexcept override { return "EventBuilder"; }
  const FilterEntry& entry() const noexcept override;

 private:
  Finish run(ExchangeContext& context, WorkloadMessage& message) override;
  ChainSide side_;
  std::shared_ptr<const Clocks> clocks_;
};

}  // namespace kestro::proxy::filters
