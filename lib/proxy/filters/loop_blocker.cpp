#include "proxy/filters/loop_blocker.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "base/logging.hpp"
#include "proxy/exchange/host.hpp"

namespace kestro::proxy::filters {

namespace {
constexpr log::Target kLog{"kestro_proxy::protocols::http::filters::loop_blocker"};
constexpr FilterEntry kEntry{.log_name = "LoopBlocker", .log = kLog, .request = needed()};
}  // namespace

const FilterEntry& LoopBlocker::entry() const noexcept { return kEntry; }

Started LoopBlocker::start(ExchangeContext& context, WorkloadMessage& message) {
  const auto& uri = message.request->head.uri;
  if (uri.scheme().empty()) return Finish::Stopped;
  const auto& parsed = context.parsed_host(uri.host_and_port());
  // A destination outside the host rule (an underscore, a trailing dot) is forwarded, so it is
  // checked too: "localhost." is this host as well.
  std::optional<ParsedHost> forwarded;
  if (!parsed) forwarded = split_host_and_port(uri.host_and_port());
  if (!parsed && !forwarded) return Finish::Stopped;
  const ParsedHost& target = parsed ? *parsed : *forwarded;
  uint16_t port = target.port ? *target.port : (uri.scheme() == "https" ? 443 : 80);
  bool v6 = target.host.find(':') != std::string::npos;
  std::string address;
  if (v6) address.push_back('[');
  address.append(target.host);
  if (v6) address.push_back(']');
  address.push_back(':');
  address.append(std::to_string(port));
  auto known = dns_->resolve_all_now(address);
  if (!known) return look_up(context, message, std::move(address));
  return judge(context, message, address, *known);
}

boost::asio::awaitable<Finish> LoopBlocker::look_up(ExchangeContext& context,
                                                    WorkloadMessage& message, std::string address) {
  auto resolved = co_await dns_->resolve_all(address);
  co_return judge(context, message, address, resolved);
}

Finish LoopBlocker::judge(ExchangeContext& context, WorkloadMessage& message,
                          const std::string& address,
                          const Result<std::vector<boost::asio::ip::tcp::endpoint>>& resolved) {
  if (!resolved) {
    kLog.warn("Unable to resolve the address {}. Error message: {}", address,
              resolved.error().message());
  } else if (std::any_of(resolved->begin(), resolved->end(),
                         [](const auto& a) { return is_own_proxy_address(a); })) {
    context.event.reason = std::string(kLoopBlockMessage);
    context.event.severity = EventSeverity::Error;
    kLog.error("{}", kLoopBlockMessage);
    respond_with_status(403, std::string(kLoopBlockMessage), context, message);
  }
  return Finish::Completed;
}

}  // namespace kestro::proxy::filters
