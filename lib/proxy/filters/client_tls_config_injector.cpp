#include "proxy/filters/client_tls_config_injector.hpp"

#include "base/logging.hpp"
#include "proxy/exchange/client_tls.hpp"
#include "proxy/exchange/error.hpp"

namespace kestro::proxy::filters {

namespace {
constexpr log::Target kLog{"kestro_proxy::protocols::http::filters::client_tls_config_injector"};
constexpr log::Target kTlsLog{"kestro_proxy::tls::client_tls_config"};
constexpr FilterEntry kEntry{
    .log_name = "ClientTlsConfigInjector", .log = kLog, .request = needed(), .directive = needed()};

const std::optional<std::string>* cert_chain_of(const directive::AgentProxyDirectiveFilters& f) {
  if (!f.connect || !f.connect->client_tls_authentication) return nullptr;
  const auto& chain = f.connect->client_tls_authentication->cert_chain;
  return chain ? &chain : nullptr;
}

}  // namespace

const FilterEntry& ClientTlsConfigInjector::entry() const noexcept { return kEntry; }

Started ClientTlsConfigInjector::start(ExchangeContext& context, WorkloadMessage&) {
  // The exchanges with nothing for this filter end here, without a coroutine.
  const auto& filters = context.resolved.directive->server_workload.filters;
  if (!filters || cert_chain_of(*filters) == nullptr) {
    kLog.debug("No TLS cert chain in the directive.");
    return Finish::Stopped;
  }
  return work(context);
}

boost::asio::awaitable<Finish> ClientTlsConfigInjector::work(ExchangeContext& context) {
  // `start` has seen a request and the directive's certificate chain.
  auto resolved = co_await resolve_for_injection(
      context, *credentials_, kLog, {.error_log_prefix = "Variable resolution failed: "});
  if (!resolved) co_return Finish::Stopped;
  const auto* chain = cert_chain_of(*resolved);
  if (chain == nullptr) co_return Finish::Stopped;
  if (!context.client_tls_key_pair) {
    std::string text = "Proxy has no TLS key pair, but TLS certificate is provided by Kestro Cloud";
    kLog.warn("{}", text);
    record_event_failure(context, AccessPolicyExceptionCode::CredentialNotApplicable,
                         std::move(text), EventSeverity::Warning);
    co_return Finish::Stopped;
  }
  auto config = build_client_tls_config(**chain, *context.client_tls_key_pair);
  if (!config) {
    const Error& error = config.error();
    if (error.is(ProxyError::InvalidCertificate)) {
      kTlsLog.error("Invalid cert chain PEM: {}", error.message());
    } else {
      kTlsLog.error("Failed to build TLS ClientConfig: {}", error.message());
    }
    record_event_failure(context, AccessPolicyExceptionCode::CredentialNotApplicable,
                         error.message(), EventSeverity::Error);
    // The configuration was tried: the filter has done its work, failed or not.
    co_return Finish::Completed;
  }
  context.client_tls_config = std::move(*config);
  record_injection_success(context);
  co_return Finish::Completed;
}

}  // namespace kestro::proxy::filters
