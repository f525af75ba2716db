#pragma once
// Request filter 10: runs the directive's edge functions.

#include "proxy/filter.hpp"

namespace kestro::proxy::filters {

class EdgeFunctionExecutor final : public Filter {
 public:
  std::string_view name() const noexcept override { return "EdgeFunctionExecutor"; }
  boost::asio::awaitable<void> apply(ExchangeContext& context, WorkloadMessage& message) override;
};

}  // namespace kestro::proxy::filters
