#pragma once
// Response filter 3: an upstream status of 400 to 599 makes the event's severity Error.

#include "proxy/exchange/filter.hpp"

namespace kestro::proxy::filters {

class ErrorBuilderForErrorResponse final : public ImmediateFilter {
 public:
  std::string_view name() const noexcept override { return "ErrorBuilderForErrorResponse"; }
  const FilterEntry& entry() const noexcept override;

 private:
  Finish run(ExchangeContext& context, WorkloadMessage& message) override;
};

}  // namespace kestro::proxy::filters
