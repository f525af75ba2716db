#pragma once
// Response filter 2: records the address of the server workload that answered.

#include "proxy/filter.hpp"

namespace kestro::proxy::filters {

class ServerWorkloadAddrSettr final : public Filter {
 public:
  std::string_view name() const noexcept override { return "ServerWorkloadAddrSettr"; }
  boost::asio::awaitable<void> apply(ExchangeContext& context, WorkloadMessage& message) override;
};

}  // namespace kestro::proxy::filters
