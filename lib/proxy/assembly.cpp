#include "proxy/assembly.hpp"

#include "base/logging.hpp"
#include "credentials/resolvable.hpp"
#include "credentials/resolution.hpp"
#include "proxy/events/access_event.hpp"
#include "proxy/resolution/collect_resolving.hpp"
#include "proxy/exchange/dns.hpp"
#include "proxy/resolution/edge_functions.hpp"
#include "proxy/exchange/error.hpp"
#include "proxy/tunnel/protocol_identification.hpp"
#include "proxy/tunnel/tcp_passthrough.hpp"
#include "proxy/tunnel/tls_decryption.hpp"

namespace kestro::proxy {

namespace asio = boost::asio;

namespace {

constexpr log::Target kEventLog{"kestro_proxy::events"};
constexpr log::Target kErrorsLog{"kestro_proxy::protocols::errors"};

}  // namespace

asio::awaitable<void> QueuedTunnelEvents::send_tcp_event(const ExchangeContext& context,
                                                         TcpEventKind kind,
                                                         IdentifiedProtocol protocol) {
  std::optional<std::string> name;
  if (auto n = event_name(protocol)) name = std::string(*n);
  controlplane::AccessEvent event =
      build_access_event(event_facts(context), *clocks_, std::nullopt, EventDirection::None,
                         context.event.severity, {}, std::move(name));
  event.event_type = tcp_event_type(kind);
  EventJson json = controlplane::serialize_event(event);
  kEventLog.debug("Event to log: {}", json.text);
  co_await queue_->queue_event(std::move(json));
}

asio::awaitable<void> QueuedTunnelEvents::send_failure_event(const ExchangeContext& context) {
  controlplane::AccessEvent event =
      build_access_event(event_facts(context), *clocks_, std::nullopt, EventDirection::None,
                         context.event.severity, {}, std::nullopt);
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
