#include "proxy/filters/host_header_checker.hpp"

#include "base/logging.hpp"

namespace kestro::proxy::filters {

namespace {
constexpr log::Target kLog{"kestro_proxy::protocols::http::filters::host_header_checker"};
}

void HostHeaderChecker::run(ExchangeContext& context, WorkloadMessage& message) {
  if (!message.request || message.request->head.headers.contains("host")) return;
  kLog.error("Incoming request did not include mandatory Host HTTP header.");
  context.reason = "Missing Host HTTP Header";
  context.severity = EventSeverity::Error;
  respond_with_status(400, {}, context, message);
}

}  // namespace kestro::proxy::filters
