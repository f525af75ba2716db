#pragma once
// Request filter 17 and response filter 5: builds the access event of the message.

#include "proxy/filter.hpp"

namespace kestro::proxy::filters {

class EventBuilder final : public Filter {
 public:
  explicit EventBuilder(ChainSide side) : side_(side) {}
  ChainSide side() const noexcept { return side_; }
  std::string_view name() const noexcept override { return "EventBuilder"; }
  boost::asio::awaitable<void> apply(ExchangeContext& context, WorkloadMessage& message) override;

 private:
  ChainSide side_;
};

}  // namespace kestro::proxy::filters
