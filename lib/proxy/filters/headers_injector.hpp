#pragma once
// Request filter 12: injects the directive's header credentials.

#include "proxy/filter.hpp"

namespace kestro::proxy::filters {

class HeadersInjector final : public Filter {
 public:
  std::string_view name() const noexcept override { return "HeadersInjector"; }
  boost::asio::awaitable<void> apply(ExchangeContext& context, WorkloadMessage& message) override;
};

}  // namespace kestro::proxy::filters
