#pragma once
// Request filter 7: counts each exchange that came through the explicit proxy port, labelled
// with its directive's workloads and the application protocol.

#include <memory>

#include "proxy/exchange/filter.hpp"
#include "proxy/exchange/protocol.hpp"

namespace kestro::proxy::filters {

class ExplicitSteeringMetricsHandler final : public ImmediateFilter {
 public:
  explicit ExplicitSteeringMetricsHandler(std::shared_ptr<ProxyMetrics> metrics)
      : metrics_(std::move(metrics)) {}
  std::string_view name() const noexcept override { return "ExplicitSteeringMetricsHandler"; }
  const FilterEntry& entry() const noexcept override;

 private:
  Finish run(ExchangeContext& context, WorkloadMessage& message) override;
  std::shared_ptr<ProxyMetrics> metrics_;
};

}  // namespace kestro::proxy::filters
