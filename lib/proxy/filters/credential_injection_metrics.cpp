#include "proxy/filters/credential_injection_metrics.hpp"

#include <algorithm>

#include "base/logging.hpp"

namespace kestro::proxy::filters {

namespace {
constexpr log::Target kLog{
    "kestro_proxy::protocols::shared::filters::credential_injection_metrics_handler"};
}

void CredentialInjectionMetrics::run(ExchangeContext& context, WorkloadMessage&) {
  kLog.debug("CredentialInjectionMetrics filter start.");
  if (context.event.injection_results.empty()) return;
  bool all = std::all_of(context.event.injection_results.begin(),
                         context.event.injection_results.end(), [](bool ok) { return ok; });
  std::optional<ApplicationProtocol> protocol;
  if (context.connection_info) protocol = context.connection_info->protocol;
  metrics_->record_credential_injection(protocol, all ? "success" : "failure");
  kLog.debug("CredentialInjectionMetrics filter end.");
}

}  // namespace kestro::proxy::filters
