#pragma once
// Request filter 18 and response filter 6: queues the built access event.

#include "proxy/filter.hpp"

namespace kestro::proxy::filters {

class EventSender final : public Filter {
 public:
  std::string_view name() const noexcept override { return "EventSender"; }
  boost::asio::awaitable<void> apply(ExchangeContext& context, WorkloadMessage& message) override;
};

}  // namespace kestro::proxy::filters
