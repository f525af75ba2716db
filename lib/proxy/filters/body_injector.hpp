#pragma once
// Request filter 14: writes the directive's body credentials into a JSON or form body (decoded and re-encoded with its content coding).

#include <memory>

#include "proxy/credential_resolution.hpp"
#include "proxy/filter.hpp"

namespace kestro::proxy::filters {

class BodyInjector final : public Filter {
 public:
  explicit BodyInjector(std::shared_ptr<CredentialResolving> credentials)
      : credentials_(std::move(credentials)) {}
  std::string_view name() const noexcept override { return "BodyInjector"; }
  boost::asio::awaitable<void> apply(ExchangeContext& context, WorkloadMessage& message) override {
    return apply_started(*this, context, message);
  }
  std::optional<boost::asio::awaitable<void>> start(ExchangeContext& context,
                                                    WorkloadMessage& message) override;

 private:
  // The whole work, awaited, for an exchange that `start` does not settle.
  boost::asio::awaitable<void> work(ExchangeContext& context, WorkloadMessage& message);
  std::shared_ptr<CredentialResolving> credentials_;
};

}  // namespace kestro::proxy::filters
