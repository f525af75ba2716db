#pragma once
// Response filter 2: records the address of the server workload that answered.

#include "proxy/exchange/filter.hpp"

namespace kestro::proxy::filters {

class ServerWorkloadAddrSettr final : public ImmediateFilter {
 public:
  std::string_view name() const noexcept override { return "ServerWorkloadAddrSettr"; }
  const FilterEntry& entry() const noexcept override;

 private:
  Finish run(ExchangeContext& context, WorkloadMessage& message) override;
};

}  // namespace kestro::proxy::filters
