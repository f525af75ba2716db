#include "proxy/assembly.hpp"

#include "base/logging.hpp"
#include "credentials/resolvable.hpp"
#include "credentials/resolution.hpp"
#include "proxy/access_event.hpp"
#include "proxy/collect_resolving.hpp"
#include "proxy/dns.hpp"
#include "proxy/edge_functions.hpp"
#include "proxy/error.hpp"
#include "proxy/protocol_identification.hpp"
#include "proxy/tcp_passthrough.hpp"
#include "proxy/tls_decryption.hpp"

namespace kestro::proxy {

namespace asio = boost::asio;

namespace {

constexpr log::Target kEventLog{"kestro_proxy::events"};
constexpr log::Target kErrorsLog{"kestro_proxy::protocols::errors"};

std::optional<TimestampedPid> client_process(const ExchangeContext& context) {
  return context.connection_info ? context.connection_info->process : std::nullopt;
}

}  // namespace

asio::awaitable<Result<directive::AgentProxyDirective>> ControlPlaneDirectives::resolve(
    ExchangeContext& context, const directive::DirectiveRequest& request) {
  auto resolved = co_await resolve_directive(request, client_process(context), resolver_,
                                             parameters_, &context.assessments);
  if (!resolved) co_return std::unexpected(std::move(resolved).error());
  co_return **resolved;
}

asio::awaitable<Result<ResolvedCredentials>> ControlPlaneCredentials::resolve(
    const ExchangeContext& context, directive::AgentProxyDirectiveFilters filters) {
  if (!context.directive || !context.directive_request) {
    co_return fail(ProxyError::Start, "Credential resolution needs the exchange's directive.");
  }
  std::shared_ptr<const directive::AgentProxyDirective> directive = context.directive;
  std::shared_ptr<const directive::DirectiveRequest> request = context.directive_request;
  std::shared_ptr<AssessmentGathering> gatherer = gatherer_;
  std::optional<TimestampedPid> process = client_process(context);
  const assessment::AssessmentGatheringParameters* parameters = &parameters_;
  credentials::SharedAssessments exchange_set = context.assessments;
  // The exchange's directive resolution gathered them already, unless the directive's collect
  // requests ask for more than it gathered.
  credentials::AssessmentGathering gather =
      [gatherer, process, parameters, exchange_set](const directive::AgentProxyDirective& served)
      -> asio::awaitable<credentials::SharedAssessments> {
    const auto* collect_requests = agent_collect_requests(served);
    if (exchange_set && !assessment::collect_requests_extend_gathering(collect_requests))
      co_return exchange_set;
    co_return co_await gatherer->gather(process, collect_requests, *parameters);
  };
  auto resolved = co_await credentials::gather_and_resolve_credentials(
      std::move(directive), std::move(request), sources_, context.collected_data,
      std::move(filters), gather);
  if (!resolved) co_return std::unexpected(std::move(resolved.error()));
  co_return ResolvedCredentials{std::move(resolved->filters),
                                std::move(resolved->authorization_chain)};
}

asio::awaitable<void> QueuedTunnelEvents::send_tcp_event(const ExchangeContext& context,
                                                         TcpEventKind kind,
                                                         IdentifiedProtocol protocol) {
  std::optional<std::string> name;
  if (auto n = event_name(protocol)) name = std::string(*n);
  controlplane::AccessEvent event =
      build_access_event(event_facts(context), *clocks_, std::nullopt, EventDirection::None,
                         context.severity, {}, std::move(name));
  event.event_type = tcp_event_type(kind);
  EventJson json = controlplane::serialize_event(event);
  kEventLog.debug("Event to log: {}", json.text);
  co_await queue_->queue_event(std::move(json));
}

asio::awaitable<void> QueuedTunnelEvents::send_failure_event(const ExchangeContext& context) {
  controlplane::AccessEvent event =
      build_access_event(event_facts(context), *clocks_, std::nullopt, EventDirection::None,
                         context.severity, {}, std::nullopt);
  EventJson json = controlplane::serialize_event(event);
  kErrorsLog.info("Event to log: {}", json.text);
  co_await queue_->queue_event(std::move(json));
}

AssembledProxy assemble_proxy(ProxyAssemblyOptions options) {
  if (!options.clocks) options.clocks = system_clocks();
  if (!options.events) options.events = event_queue();
  if (!options.roots) options.roots = &outbound_root_store();
  // No default run: the process's gathering asks the metadata services, which only the
  // daemon (and tests with their own stub) may do.
  if (!options.gatherer) fatal("assemble_proxy needs an assessment gathering");
  if (!options.directive_cache) options.directive_cache = credentials::directive_cache(false);
  if (!options.credentials_cache) options.credentials_cache = credentials::credentials_cache();
  if (!options.key_pairs) options.key_pairs = tls_decryption_key_cache();
  if (!options.dns) options.dns = std::make_shared<DefaultDnsForwardLookup>();
  auto clocks = options.clocks;
  auto control_plane = options.control_plane;

  AssembledProxy assembled;
  HttpUpstreamOptions upstream = std::move(options.upstream);
  if (!upstream.clocks) upstream.clocks = clocks;
  OutboundRootStore* roots = options.roots;
  upstream.roots = [roots] { return roots->current(); };
  assembled.upstream = std::make_shared<HttpUpstream>(std::move(upstream));

  DirectiveResolver resolver{control_plane, options.directive_cache, options.gatherer, clocks};
  credentials::CredentialSources sources{control_plane, options.credentials_cache, clocks};

  HttpHandlerOptions handler;
  ChainServices& services = handler.services;
  services.clocks = clocks;
  services.dns = options.dns;
  services.upstream = assembled.upstream;
  services.directives = std::make_shared<ControlPlaneDirectives>(resolver, options.gathering);
  services.credentials =
      std::make_shared<ControlPlaneCredentials>(sources, options.gatherer, options.gathering);
  services.client_tls_key_pair = client_tls_key_pair().get();
  services.events = options.events;
  services.csr = credential_csr_collect_resolution();
  services.credentials_cache = options.credentials_cache;
  std::shared_ptr<AssessmentGathering> gatherer = options.gatherer;
  auto parameters =
      std::make_shared<const assessment::AssessmentGatheringParameters>(options.gathering);
  services.edge_functions =
      credential_edge_functions(sources,
                                [gatherer, parameters](const directive::AgentProxyDirective& served)
                                    -> asio::awaitable<credentials::SharedAssessments> {
                                  co_return co_await gatherer->gather(
                                      std::nullopt, agent_collect_requests(served), *parameters);
                                });

  TunnelServices tunnel;
  tunnel.resolver = resolver;
  tunnel.gathering = options.gathering;
  tunnel.passthrough.dns = options.dns;
  tunnel.passthrough.connector = std::make_shared<DefaultServerWorkloadConnector>(clocks);
  tunnel.passthrough.events = std::make_shared<QueuedTunnelEvents>(options.events, clocks);
  tunnel.fetcher =
      std::make_shared<BackendCertChainFetcher>(control_plane, options.gatherer, options.gathering);
  tunnel.key_pairs = options.key_pairs;
  tunnel.clocks = clocks;
  assembled.tunnel = std::make_shared<ConnectTunnelHandler>(std::move(tunnel));

  handler.pause = options.pause;
  handler.tunnel = assembled.tunnel;
  handler.inactivity_timeout_secs = options.inactivity_timeout_secs;
  assembled.handler = std::make_shared<HttpHandler>(std::move(handler));
  assembled.tunnel->attach(assembled.handler);
  return assembled;
}

}  // namespace kestro::proxy
