#include "proxy/filters/chain_factory.hpp"

#include "proxy/exchange/error.hpp"
#include "proxy/filters/body_injector.hpp"
#include "proxy/filters/client_tls_config_injector.hpp"
#include "proxy/filters/connect_to_server.hpp"
#include "proxy/filters/context_setter.hpp"
#include "proxy/filters/credential_injection_metrics.hpp"
#include "proxy/filters/destination_setter.hpp"
#include "proxy/filters/directive_fetcher.hpp"
#include "proxy/filters/edge_function_executor.hpp"
#include "proxy/filters/error_builder_auth_error_response.hpp"
#include "proxy/filters/error_builder_for_error_response.hpp"
#include "proxy/filters/event_builder.hpp"
#include "proxy/filters/event_sender.hpp"
#include "proxy/filters/explicit_steering_metrics_handler.hpp"
#include "proxy/filters/headers_injector.hpp"
#include "proxy/filters/host_header_checker.hpp"
#include "proxy/filters/http_data_collector.hpp"
#include "proxy/filters/http_reset_message_state.hpp"
#include "proxy/filters/loop_blocker.hpp"
#include "proxy/filters/query_parameters_injector.hpp"
#include "proxy/filters/server_workload_addr_settr.hpp"
#include "proxy/filters/signatory.hpp"
#include "proxy/filters/unregister_agent_delay.hpp"

namespace kestro::proxy {

namespace {

class UnconfiguredUpstream final : public UpstreamSending {
 public:
  boost::asio::awaitable<Result<UpstreamAnswer>> send(ExchangeContext&, http::Request) override {
    co_return fail(ProxyError::Start, "No connection to the server workload is configured.");
  }
};

template <class F, class... Args>
void add(FilterChain& chain, Args&&... args) {
  chain.push_back(std::make_unique<F>(std::forward<Args>(args)...));
}

}  // namespace

std::shared_ptr<UpstreamSending> unconfigured_upstream() {
  static const auto upstream = std::make_shared<UnconfiguredUpstream>();
  return upstream;
}

ChainFactory::ChainFactory(ChainServices services) : services_(std::move(services)) {
  if (!services_.clocks) services_.clocks = system_clocks();
  if (!services_.unregistered) {
    services_.unregistered = std::make_unique<DefaultUnregisteredAgentHandling>(
        new_unregistered_agent_operations(0, 0, services_.clocks));
  }
  if (!services_.dns) services_.dns = std::make_shared<DefaultDnsForwardLookup>();
  if (!services_.metrics) services_.metrics = ProxyMetrics::global();
  if (!services_.upstream) services_.upstream = unconfigured_upstream();
  if (!services_.directives) services_.directives = unavailable_directive_resolution();
  if (!services_.credentials) services_.credentials = unavailable_credential_resolution();
  if (!services_.events) services_.events = event_queue();
}

FilterChain ChainFactory::build_request_chain() const {
  using namespace filters;
  FilterChain chain;
  chain.reserve(19);
  add<HttpResetMessageState>(chain, ChainSide::Request);
  add<ContextSetter>(chain, services_.clocks);
  add<HostHeaderChecker>(chain);
  add<UnregisterAgentDelay>(chain, services_.unregistered->clone());
  add<DirectiveFetcher>(chain, services_.directives);
  add<DestinationSetter>(chain);
  add<ExplicitSteeringMetricsHandler>(chain, services_.metrics);
  add<LoopBlocker>(chain, services_.dns);
  add<HttpDataCollector>(chain, services_.csr);
  add<EdgeFunctionExecutor>(chain, services_.credentials_cache, services_.edge_functions);
  add<ClientTlsConfigInjector>(chain, services_.credentials);
  add<HeadersInjector>(chain, services_.credentials);
  add<QueryParametersInjector>(chain, services_.credentials);
  add<BodyInjector>(chain, services_.credentials);
  add<Signatory>(chain, services_.credentials, services_.clocks);
  add<CredentialInjectionMetrics>(chain, services_.metrics);
  add<EventBuilder>(chain, ChainSide::Request, services_.clocks);
  add<EventSender>(chain, services_.events);
  add<ConnectToServer>(chain, services_.upstream);
  return chain;
}

FilterChain ChainFactory::build_response_chain() const {
  using namespace filters;
  FilterChain chain;
  chain.reserve(6);
  add<HttpResetMessageState>(chain, ChainSide::Response);
  add<ServerWorkloadAddrSettr>(chain);
  add<ErrorBuilderForErrorResponse>(chain);
  add<ErrorBuilderAuthErrorResponse>(chain);
  add<EventBuilder>(chain, ChainSide::Response, services_.clocks);
  add<EventSender>(chain, services_.events);
  return chain;
}

}  // namespace kestro::proxy
