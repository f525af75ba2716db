#pragma once
// Request filter 2: copies the request's facts (time, URI, method, version, redacted headers) into the context for the access event.

#include "proxy/filter.hpp"

namespace kestro::proxy::filters {

class ContextSetter final : public Filter {
 public:
  std::string_view name() const noexcept override { return "ContextSetter"; }
  boost::asio::awaitable<void> apply(ExchangeContext& context, WorkloadMessage& message) override;
};

}  // namespace kestro::proxy::filters
