#include "proxy/filters/explicit_steering_metrics_handler.hpp"

#include "base/logging.hpp"

namespace kestro::proxy::filters {

namespace {
constexpr log::Target kLog{
    "kestro_proxy::protocols::http::filters::explicit_steering_metrics_handler"};
constexpr FilterEntry kEntry{.log_name = "ExplicitSteeringMetricsHandler", .log = kLog};
}  // namespace

const FilterEntry& ExplicitSteeringMetricsHandler::entry() const noexcept { return kEntry; }

Finish ExplicitSteeringMetricsHandler::run(ExchangeContext& context, WorkloadMessage&) {
  if (context.steering == Steering::Transparent) {
    kLog.debug("Skipping filter, because the traffic came via the transparent proxy port.");
    return Finish::Stopped;
  }
  // The "counted" flag of this filter for this exchange: it lives in the context, since the
  // filter serves every exchange.
  if (context.steering_counted_by == this) return Finish::Stopped;
  context.steering_counted_by = this;
  std::optional<ApplicationProtocol> protocol;
  if (context.connection_info) protocol = context.connection_info->protocol;
  metrics_->record_explicit_steering(
      context.resolved.directive ? &*context.resolved.directive : nullptr, protocol);
  return Finish::Completed;
}

}  // namespace kestro::proxy::filters
