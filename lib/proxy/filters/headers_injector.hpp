#pragma once
// Request filter 12: sets the directive's header credentials (every earlier value of a name replaced).

#include <memory>

#include "proxy/resolution/credential_resolution.hpp"
#include "proxy/exchange/filter.hpp"

namespace kestro::proxy::filters {

class HeadersInjector final : public CredentialInjector {
 public:
  using CredentialInjector::CredentialInjector;
  std::string_view name() const noexcept override { return "HeadersInjector"; }
  const FilterEntry& entry() const noexcept override;
  Started start(ExchangeContext& context, WorkloadMessage& message) override;

 private:
  // The whole work, awaited, for an exchange that `start` does not settle.
  boost::asio::awaitable<Finish> work(ExchangeContext& context, WorkloadMessage& message);
};

}  // namespace kestro::proxy::filters
