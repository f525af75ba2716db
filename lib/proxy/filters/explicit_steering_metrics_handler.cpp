#include "proxy/filters/explicit_steering_metrics_handler.hpp"

#include "base/logging.hpp"

namespace kestro::proxy::filters {

namespace {
constexpr log::Target kLog{
    "kestro_proxy::protocols::http::filters::explicit_steering_metrics_handler"};
}

void ExplicitSteeringMetricsHandler::run(ExchangeContext& context, WorkloadMessage&) {
  kLog.debug("ExplicitSteeringMetricsHandler filter start.");
  if (context.steering == Steering::Transparent) {
    kLog.debug("Skipping filter, because the traffic came via the transparent proxy port.");
    return;
  }
  // The "counted" flag of this filter for this exchange: it lives in the context, since the
  // filter serves every exchange.
  if (context.steering_counted_by == this) return;
  context.steering_counted_by = this;
  std::optional<ApplicationProtocol> protocol;
  if (context.connection_info) protocol = context.connection_info->protocol;
  metrics_->record_explicit_steering(
      context.resolved.directive ? &*context.resolved.directive : nullptr, protocol);
  kLog.debug("ExplicitSteeringMetricsHandler filter end.");
}

}  // namespace kestro::proxy::filters
