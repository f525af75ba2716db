#include "proxy/filters/unregister_agent_delay.hpp"

namespace kestro::proxy::filters {

namespace {
// It reads neither context nor message and runs whether or not the request is present.
constexpr FilterEntry kEntry{
    .log_name = "UnregisterAgentDelay",
    .log = log::Target{"kestro_proxy::protocols::http::filters::unregistered_agent_delay"}};
}  // namespace

const FilterEntry& UnregisterAgentDelay::entry() const noexcept { return kEntry; }

Started UnregisterAgentDelay::start(ExchangeContext&, WorkloadMessage&) {
  if (!handling_->never_delays()) return delay();
  return Finish::Completed;
}

boost::asio::awaitable<Finish> UnregisterAgentDelay::delay() {
  co_await handling_->delay_if_unregistered();
  co_return Finish::Completed;
}

}  // namespace kestro::proxy::filters
