#include "proxy/filters/server_workload_addr_settr.hpp"

#include "base/logging.hpp"

namespace kestro::proxy::filters {

namespace {
constexpr log::Target kLog{"kestro_proxy::protocols::http::filters::server_workload_addr_settr"};
}

void ServerWorkloadAddrSettr::run(ExchangeContext& context, WorkloadMessage& message) {
  kLog.debug("ServerWorkloadAddrSettr filter start.");
  if (!message.response) return;
  context.server_workload_addr = message.response_extensions.server_address;
  kLog.debug("ServerWorkloadAddrSettr filter end.");
}

}  // namespace kestro::proxy::filters
