#include "proxy/filters/unregister_agent_delay.hpp"

#include "base/logging.hpp"

namespace kestro::proxy::filters {

namespace {
constexpr log::Target kLog{"kestro_proxy::protocols::http::filters::unregistered_agent_delay"};
}

boost::asio::awaitable<void> UnregisterAgentDelay::apply(ExchangeContext&, WorkloadMessage&) {
  kLog.debug("UnregisterAgentDelay filter start.");
  co_await handling_->delay_if_unregistered();
  kLog.debug("UnregisterAgentDelay filter end.");
}

}  // namespace kestro::proxy::filters
