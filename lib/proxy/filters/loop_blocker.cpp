#include "proxy/filters/loop_blocker.hpp"

#include <fmt/format.h>

#include "base/logging.hpp"
#include "proxy/host.hpp"

namespace kestro::proxy::filters {

namespace {
constexpr log::Target kLog{"kestro_proxy::protocols::http::filters::loop_blocker"};
}

boost::asio::awaitable<void> LoopBlocker::apply(ExchangeContext& context,
                                                WorkloadMessage& message) {
  kLog.debug("LoopBlocker filter start.");
  if (!message.request) co_return;
  const auto& uri = message.request->head.uri;
  const auto& parsed = context.parsed_host(uri.host_and_port());
  if (!parsed || uri.scheme().empty()) co_return;
  uint16_t port = parsed->port ? *parsed->port : (uri.scheme() == "https" ? 443 : 80);
  bool v6 = parsed->host.find(':') != std::string::npos;
  std::string address;
  if (v6) address.push_back('[');
  address.append(parsed->host);
  if (v6) address.push_back(']');
  address.push_back(':');
  address.append(std::to_string(port));
  auto resolved = co_await dns_->resolve(address);
  if (!resolved) {
    kLog.warn("Unable to resolve the address {}. Error message: {}", address,
              resolved.error().message());
  } else if (is_own_proxy_address(*resolved)) {
    context.reason = std::string(kLoopBlockMessage);
    context.severity = EventSeverity::Error;
    kLog.error("{}", kLoopBlockMessage);
    respond_with_status(403, std::string(kLoopBlockMessage), context, message);
  }
  kLog.debug("LoopBlocker filter end.");
}

}  // namespace kestro::proxy::filters
