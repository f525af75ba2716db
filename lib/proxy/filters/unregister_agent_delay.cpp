#include "proxy/filters/unregister_agent_delay.hpp"

#include "base/logging.hpp"

namespace kestro::proxy::filters {

namespace {
constexpr log::Target kLog{"kestro_proxy::protocols::http::filters::unregistered_agent_delay"};
}

std::optional<boost::asio::awaitable<void>> UnregisterAgentDelay::start(ExchangeContext&,
                                                                        WorkloadMessage&) {
  kLog.debug("UnregisterAgentDelay filter start.");
  if (!handling_->never_delays()) return delay();
  kLog.debug("UnregisterAgentDelay filter end.");
  return std::nullopt;
}

boost::asio::awaitable<void> UnregisterAgentDelay::delay() {
  co_await handling_->delay_if_unregistered();
  kLog.debug("UnregisterAgentDelay filter end.");
}

}  // namespace kestro::proxy::filters
