#pragma once
// Request filter 15: re-signs AWS requests with the resolved credentials.

#include "proxy/filter.hpp"

namespace kestro::proxy::filters {

class Signatory final : public Filter {
 public:
  std::string_view name() const noexcept override { return "Signatory"; }
  boost::asio::awaitable<void> apply(ExchangeContext& context, WorkloadMessage& message) override;
};

}  // namespace kestro::proxy::filters
