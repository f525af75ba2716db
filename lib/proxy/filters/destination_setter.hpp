#pragma once
// Request filter 6: turns the request URI into the absolute URI of the server workload.

#include "proxy/filter.hpp"

namespace kestro::proxy::filters {

class DestinationSetter final : public ImmediateFilter {
 public:
  std::string_view name() const noexcept override { return "DestinationSetter"; }

 private:
  void run(ExchangeContext& context, WorkloadMessage& message) override;
};

}  // namespace kestro::proxy::filters
