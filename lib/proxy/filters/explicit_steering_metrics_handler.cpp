#include "proxy/filters/explicit_steering_metrics_handler.hpp"

#include "base/logging.hpp"

namespace kestro::proxy::filters {

namespace {
constexpr log::Target kLog{
    "kestro_proxy::protocols::http::filters::explicit_steering_metrics_handler"};
}

boost::asio::awaitable<void> ExplicitSteeringMetricsHandler::apply(ExchangeContext& context,
                                                                   WorkloadMessage&) {
  kLog.debug("ExplicitSteeringMetricsHandler filter start.");
  if (context.steering == Steering::Transparent) {
    kLog.debug("Skipping filter, because the traffic came via the transparent proxy port.");
    co_return;
  }
  if (counted_) co_return;
  counted_ = true;
  metrics_->record_explicit_steering(context.directive ? &*context.directive : nullptr,
                                     context.connection_info->protocol);
  kLog.debug("ExplicitSteeringMetricsHandler filter end.");
}

}  // namespace kestro::proxy::filters
