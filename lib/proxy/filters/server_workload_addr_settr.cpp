#include "proxy/filters/server_workload_addr_settr.hpp"

namespace kestro::proxy::filters {

namespace {
constexpr FilterEntry kEntry{
    .log_name = "ServerWorkloadAddrSettr",
    .log = log::Target{"kestro_proxy::protocols::http::filters::server_workload_addr_settr"},
    .response = needed()};
}  // namespace

const FilterEntry& ServerWorkloadAddrSettr::entry() const noexcept { return kEntry; }

Finish ServerWorkloadAddrSettr::run(ExchangeContext& context, WorkloadMessage& message) {
  context.server_workload_addr = message.response_extensions.server_address;
  return Finish::Completed;
}

}  // namespace kestro::proxy::filters
