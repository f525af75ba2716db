#pragma once
// Request filter 7: counts exchanges that came through the explicit proxy port.

#include "proxy/filter.hpp"

namespace kestro::proxy::filters {

class ExplicitSteeringMetricsHandler final : public Filter {
 public:
  std::string_view name() const noexcept override { return "ExplicitSteeringMetricsHandler"; }
  boost::asio::awaitable<void> apply(ExchangeContext& context, WorkloadMessage& message) override;
};

}  // namespace kestro::proxy::filters
