#pragma once
// Request filter 11: builds the client TLS configuration of the upstream connection.

#include "proxy/filter.hpp"

namespace kestro::proxy::filters {

class ClientTlsConfigInjector final : public Filter {
 public:
  std::string_view name() const noexcept override { return "ClientTlsConfigInjector"; }
  boost::asio::awaitable<void> apply(ExchangeContext& context, WorkloadMessage& message) override;
};

}  // namespace kestro::proxy::filters
