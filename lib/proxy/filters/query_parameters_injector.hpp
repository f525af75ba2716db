#pragma once
// Request filter 13: puts the directive's query-parameter credentials first in the query, replacing parameters of the same names.

#include <memory>

#include "proxy/resolution/credential_resolution.hpp"
#include "proxy/exchange/filter.hpp"

namespace kestro::proxy::filters {

class QueryParametersInjector final : public CredentialInjector {
 public:
  using CredentialInjector::CredentialInjector;
  std::string_view name() const noexcept override { return "QueryParametersInjector"; }
  const FilterEntry& entry() const noexcept override;
  Started start(ExchangeContext& context, WorkloadMessage& message) override;

 private:
  // The whole work, awaited, for an exchange that `start` does not settle.
  boost::asio::awaitable<Finish> work(ExchangeContext& context, WorkloadMessage& message);
};

}  // namespace kestro::proxy::filters
