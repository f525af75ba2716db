#include "proxy/filters/credential_injection_metrics.hpp"

#include <algorithm>

#include "base/logging.hpp"

namespace kestro::proxy::filters {

namespace {
constexpr log::Target kLog{
    "kestro_proxy::protocols::shared::filters::credential_injection_metrics_handler"};
}

boost::asio::awaitable<void> CredentialInjectionMetrics::apply(ExchangeContext& context,
                                                               WorkloadMessage&) {
  kLog.debug("CredentialInjectionMetrics filter start.");
  const auto& results = context.injection_results;
  if (results.empty()) co_return;
  const bool all = std::all_of(results.begin(), results.end(), [](bool ok) { return ok; });
  metrics_->record_credential_injection(context.connection_info->protocol,
                                        all ? "success" : "failure");
  kLog.debug("CredentialInjectionMetrics filter end.");
}

}  // namespace kestro::proxy::filters
