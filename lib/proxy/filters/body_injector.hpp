#pragma once
// Request filter 14: writes the directive's body credentials into a JSON or form body (decoded and re-encoded with its content coding).

#include <memory>

#include "proxy/resolution/credential_resolution.hpp"
#include "proxy/exchange/filter.hpp"

namespace kestro::proxy::filters {

class BodyInjector final : public CredentialInjector {
 public:
  using CredentialInjector::CredentialInjector;
  std::string_view name() const noexcept override { return "BodyInjector"; }
  const FilterEntry& entry() const noexcept override;
  Started start(ExchangeContext& context, WorkloadMessage& message) override;

 private:
  // The whole work, awaited, for an exchange that `start` does not settle.
  boost::asio::awaitable<Finish> work(ExchangeContext& context, WorkloadMessage& message);
};

}  // namespace kestro::proxy::filters
