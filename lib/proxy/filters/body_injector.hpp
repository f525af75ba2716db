#pragma once
// Request filter 14: injects the directive's body credentials.

#include "proxy/filter.hpp"

namespace kestro::proxy::filters {

class BodyInjector final : public Filter {
 public:
  std::string_view name() const noexcept override { return "BodyInjector"; }
  boost::asio::awaitable<void> apply(ExchangeContext& context, WorkloadMessage& message) override;
};

}  // namespace kestro::proxy::filters
