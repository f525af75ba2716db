#pragma once
// Request filter 11: builds the upstream client certificate configuration (mutual TLS) from the directive's certificate chain and the proxy's key pair.

#include <memory>

#include "proxy/credential_resolution.hpp"
#include "proxy/filter.hpp"

namespace kestro::proxy::filters {

class ClientTlsConfigInjector final : public Filter {
 public:
  explicit ClientTlsConfigInjector(std::shared_ptr<CredentialResolving> credentials)
      : credentials_(std::move(credentials)) {}
  std::string_view name() const noexcept override { return "ClientTlsConfigInjector"; }
  boost::asio::awaitable<void> apply(ExchangeContext& context, WorkloadMessage& message) override {
    return apply_started(*this, context, message);
  }
  std::optional<boost::asio::awaitable<void>> start(ExchangeContext& context,
                                                    WorkloadMessage& message) override;

 private:
  // The whole work, awaited, for an exchange that `start` does not settle.
  boost::asio::awaitable<void> work(ExchangeContext& context);
  std::shared_ptr<CredentialResolving> credentials_;
};

}  // namespace kestro::proxy::filters
