#pragma once
// Response filter 4: records login failures that a response body reports.

#include "proxy/exchange/filter.hpp"

namespace kestro::proxy::filters {

class ErrorBuilderAuthErrorResponse final : public Filter {
 public:
  std::string_view name() const noexcept override { return "ErrorBuilderAuthErrorResponse"; }
  const FilterEntry& entry() const noexcept override;
  Started start(ExchangeContext& context, WorkloadMessage& message) override;

 private:
  // The whole work, awaited, for an exchange that `start` does not settle.
  boost::asio::awaitable<Finish> work(ExchangeContext& context, WorkloadMessage& message);
};

}  // namespace kestro::proxy::filters
