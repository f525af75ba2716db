#pragma once
// Request filter 3: the Host header's checks. 400 without a Host header, and for a Host that
// carries user information (never recorded, never forwarded); inside a decrypted tunnel, 421 for
// a Host that names another host or port than the tunnel's (the request would take the tunnel's
// credential elsewhere). Each refusal is recorded with severity Error.

#include "proxy/exchange/filter.hpp"

namespace kestro::proxy::filters {

inline constexpr std::string_view kMisdirectedReason =
    "Kestro: Misdirected request: the Host header does not name the host of the tunnel.";
inline constexpr std::string_view kHostUserInfoReason =
    "Kestro: The Host HTTP header carries user information.";

// True when the Host value names the tunnel's host, and its port when it gives one.
bool host_names_tunnel(std::string_view host_value, const TunnelTarget& tunnel);

class HostHeaderChecker final : public ImmediateFilter {
 public:
  std::string_view name() const noexcept override { return "HostHeaderChecker"; }
  const FilterEntry& entry() const noexcept override;

 private:
  Finish run(ExchangeContext& context, WorkloadMessage& message) override;
};

}  // namespace kestro::proxy::filters
