#pragma once
// Request filter 11: builds the upstream client certificate configuration (mutual TLS) from the directive's certificate chain and the proxy's key pair.

#include <memory>

#include "proxy/resolution/credential_resolution.hpp"
#include "proxy/exchange/filter.hpp"

namespace kestro::proxy::filters {

class ClientTlsConfigInjector final : public CredentialInjector {
 public:
  using CredentialInjector::CredentialInjector;
  std::string_view name() const noexcept override { return "ClientTlsConfigInjector"; }
  const FilterEntry& entry() const noexcept override;
  Started start(ExchangeContext& context, WorkloadMessage& message) override;

 private:
  // The whole work, awaited, for an exchange that `start` does not settle.
  boost::asio::awaitable<Finish> work(ExchangeContext& context);
};

}  // namespace kestro::proxy::filters
