#include "proxy/filters/credential_injection_metrics.hpp"

#include <algorithm>

namespace kestro::proxy::filters {

namespace {
constexpr FilterEntry kEntry{
    .log_name = "CredentialInjectionMetrics",
    .log = log::Target{
        "kestro_proxy::protocols::shared::filters::credential_injection_metrics_handler"}};
}  // namespace

const FilterEntry& CredentialInjectionMetrics::entry() const noexcept { return kEntry; }

Finish CredentialInjectionMetrics::run(ExchangeContext& context, WorkloadMessage&) {
  if (context.event.injection_results.empty()) return Finish::Stopped;
  bool all = std::all_of(context.event.injection_results.begin(),
                         context.event.injection_results.end(), [](bool ok) { return ok; });
  std::optional<ApplicationProtocol> protocol;
  if (context.connection_info) protocol = context.connection_info->protocol;
  metrics_->record_credential_injection(protocol, all ? "success" : "failure");
  return Finish::Completed;
}

}  // namespace kestro::proxy::filters
