#pragma once
// Response filter 4: records login failures that a response body reports.

#include "proxy/filter.hpp"

namespace kestro::proxy::filters {

class ErrorBuilderAuthErrorResponse final : public Filter {
 public:
  std::string_view name() const noexcept override { return "ErrorBuilderAuthErrorResponse"; }
  boost::asio::awaitable<void> apply(ExchangeContext& context, WorkloadMessage& message) override;
};

}  // namespace kestro::proxy::filters
