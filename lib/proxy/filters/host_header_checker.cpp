#include "proxy/filters/host_header_checker.hpp"

#include "base/logging.hpp"
#include "proxy/exchange/host.hpp"

namespace kestro::proxy::filters {

namespace {
constexpr log::Target kLog{"kestro_proxy::protocols::http::filters::host_header_checker"};
// It writes neither a start nor an end line.
constexpr FilterEntry kEntry{.log = kLog, .request = needed()};
}  // namespace

bool host_names_tunnel(std::string_view host_value, const TunnelTarget& tunnel) {
  std::optional<ParsedHost> named;
  if (auto parsed = parse_host_header(host_value)) {
    named = std::move(*parsed);
  } else {
    named = split_host_and_port(host_value);
  }
  if (!named || !same_host(named->host, tunnel.host)) return false;
  return !named->port || *named->port == tunnel.port;
}

const FilterEntry& HostHeaderChecker::entry() const noexcept { return kEntry; }

Finish HostHeaderChecker::run(ExchangeContext& context, WorkloadMessage& message) {
  auto host = message.request->head.headers.first("host");
  if (!host) {
    kLog.error("Incoming request did not include mandatory Host HTTP header.");
    context.event.reason = "Missing Host HTTP Header";
    context.event.severity = EventSeverity::Error;
    respond_with_status(400, {}, context, message);
    return Finish::Stopped;
  }
  if (host->find('@') != std::string_view::npos) {
    kLog.error("Incoming request carried user information in its Host HTTP header.");
    context.event.reason = std::string(kHostUserInfoReason);
    context.event.severity = EventSeverity::Error;
    respond_with_status(400, {}, context, message);
    return Finish::Stopped;
  }
  if (context.tunnel && !host_names_tunnel(*host, *context.tunnel)) {
    kLog.error("A request in the tunnel to {}:{} names another host in its Host HTTP header.",
               context.tunnel->host, context.tunnel->port);
    context.event.reason = std::string(kMisdirectedReason);
    context.event.severity = EventSeverity::Error;
    respond_with_status(421, {}, context, message);
  }
  return Finish::Completed;
}

}  // namespace kestro::proxy::filters
