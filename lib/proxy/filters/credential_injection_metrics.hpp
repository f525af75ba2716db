#pragma once
// Request filter 16: counts credential injections by outcome.

#include "proxy/filter.hpp"

namespace kestro::proxy::filters {

class CredentialInjectionMetrics final : public Filter {
 public:
  std::string_view name() const noexcept override { return "CredentialInjectionMetrics"; }
  boost::asio::awaitable<void> apply(ExchangeContext& context, WorkloadMessage& message) override;
};

}  // namespace kestro::proxy::filters
