#pragma once
// Request filter 5: resolves the directive of the exchange from its destination.

#include "proxy/filter.hpp"

namespace kestro::proxy::filters {

class DirectiveFetcher final : public Filter {
 public:
  std::string_view name() const noexcept override { return "DirectiveFetcher"; }
  boost::asio::awaitable<void> apply(ExchangeContext& context, WorkloadMessage& message) override;
};

}  // namespace kestro::proxy::filters
