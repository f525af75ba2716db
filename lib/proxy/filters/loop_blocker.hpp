#pragma once
// Request filter 8: refuses with 403 a request whose destination is this proxy itself, through
// any of its addresses (the upstream connection tries each in turn).

#include <memory>
#include <vector>

#include "proxy/exchange/dns.hpp"
#include "proxy/exchange/filter.hpp"

namespace kestro::proxy::filters {

inline constexpr std::string_view kLoopBlockMessage =
    "Kestro proxy is not allowed to connect to itself.";

class LoopBlocker final : public Filter {
 public:
  explicit LoopBlocker(std::shared_ptr<DnsForwardLookup> dns) : dns_(std::move(dns)) {}
  std::string_view name() const noexcept override { return "LoopBlocker"; }
  const FilterEntry& entry() const noexcept override;
  Started start(ExchangeContext& context, WorkloadMessage& message) override;

 private:
  boost::asio::awaitable<Finish> look_up(ExchangeContext& context, WorkloadMessage& message,
                                         std::string address);
  static Finish judge(ExchangeContext& context, WorkloadMessage& message,
                      const std::string& address,
                      const Result<std::vector<boost::asio::ip::tcp::endpoint>>& resolved);
  std::shared_ptr<DnsForwardLookup> dns_;
};

}  // namespace kestro::proxy::filters
