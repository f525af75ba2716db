#pragma once
// Request filter 9: collects the values the directive's collect requests name.

#include "proxy/filter.hpp"

namespace kestro::proxy::filters {

class HttpDataCollector final : public Filter {
 public:
  std::string_view name() const noexcept override { return "HttpDataCollector"; }
  boost::asio::awaitable<void> apply(ExchangeContext& context, WorkloadMessage& message) override;
};

}  // namespace kestro::proxy::filters
