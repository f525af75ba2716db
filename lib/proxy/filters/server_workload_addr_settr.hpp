#pragma once
// Response filter 2: records the address of the server workload that answered.

#include "proxy/exchange/filter.hpp"

namespace kestro::proxy::filters {

class ServerWorkloadAddrSettr final : public ImmediateFilter {
 public:
  std::string_view name() const noexcept override { return "ServerWorkloadAddrSettr"; }

 private:
  void run(ExchangeContext& context, WorkloadMessage& message) override;
};

}  // namespace kestro::proxy::filters
