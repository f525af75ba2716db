#pragma once
// Request filter 13: injects the directive's query-parameter credentials.

#include "proxy/filter.hpp"

namespace kestro::proxy::filters {

class QueryParametersInjector final : public Filter {
 public:
  std::string_view name() const noexcept override { return "QueryParametersInjector"; }
  boost::asio::awaitable<void> apply(ExchangeContext& context, WorkloadMessage& message) override;
};

}  // namespace kestro::proxy::filters
