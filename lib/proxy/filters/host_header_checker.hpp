#pragma once
// Request filter 3: refuses a request without a Host header with 400.

#include "proxy/filter.hpp"

namespace kestro::proxy::filters {

class HostHeaderChecker final : public ImmediateFilter {
 public:
  std::string_view name() const noexcept override { return "HostHeaderChecker"; }

 private:
  void run(ExchangeContext& context, WorkloadMessage& message) override;
};

}  // namespace kestro::proxy::filters
