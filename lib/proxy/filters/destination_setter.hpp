#pragma once
// Request filter 6: turns the request URI into the absolute URI of the server workload. A request
// that came through a decrypted tunnel is never sent on in the clear: when its directive's
// service endpoint does not use TLS, it is answered 502 and recorded with severity Error.

#include "proxy/exchange/filter.hpp"

namespace kestro::proxy::filters {

inline constexpr std::string_view kCleartextEndpointReason =
    "Kestro: The request came over TLS and the directive's service endpoint does not use TLS; it "
    "is not forwarded in the clear.";

class DestinationSetter final : public ImmediateFilter {
 public:
  std::string_view name() const noexcept override { return "DestinationSetter"; }
  const FilterEntry& entry() const noexcept override;

 private:
  Finish run(ExchangeContext& context, WorkloadMessage& message) override;
};

}  // namespace kestro::proxy::filters
