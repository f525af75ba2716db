#pragma once
// The one place where the two filter chains are built, in order. The factory is made once per
// handler and holds what the filters share; the handler builds each chain once and runs it for
// every exchange.

#include <memory>

#include "base/clock.hpp"
#include "proxy/exchange/client_tls.hpp"
#include "proxy/resolution/credential_resolution.hpp"
#include "proxy/resolution/directive_resolving.hpp"
#include "proxy/resolution/collect_resolving.hpp"
#include "proxy/exchange/dns.hpp"
#include "proxy/resolution/edge_functions.hpp"
#include "proxy/events/event_queue.hpp"
#include "proxy/exchange/filter.hpp"
#include "proxy/exchange/protocol.hpp"
#include "proxy/resolution/unregistered_agent_delay.hpp"
#include "proxy/upstream/upstream.hpp"

namespace kestro::proxy {

struct ChainServices {
  std::shared_ptr<const Clocks> clocks;
  std::unique_ptr<UnregisteredAgentHandling> unregistered;  // cloned for each request
  std::shared_ptr<DnsForwardLookup> dns;
  std::shared_ptr<ProxyMetrics> metrics;
  std::shared_ptr<UpstreamSending> upstream;
  std::shared_ptr<DirectiveResolving> directives;    // none: no directive (CannotGetDirective)
  std::shared_ptr<CredentialResolving> credentials;  // none: resolution fails
  // The proxy's client TLS key pair, handed to every exchange; none when it has none.
  std::shared_ptr<const ClientTlsKeyPair> client_tls_key_pair;
  std::shared_ptr<EventQueuing> events;      // both chains' event senders
  std::shared_ptr<CsrCollectResolving> csr;  // none: credential resolution's
  // The edge-function step: the credentials cache it reads and the runs; without them the
  // step ends at its preconditions.
  credentials::SharedCredentialsCache credentials_cache;
  std::shared_ptr<EdgeFunctionRunning> edge_functions;
};

class ChainFactory {
 public:
  // Missing services get their defaults: system clocks, no delay, the system resolver, the
  // process-wide metrics, no upstream (502), and the process-wide event queue.
  explicit ChainFactory(ChainServices services);

  // HttpResetMessageState, ContextSetter, HostHeaderChecker, UnregisterAgentDelay,
  // DirectiveFetcher, DestinationSetter, ExplicitSteeringMetricsHandler, LoopBlocker,
  // HttpDataCollector, EdgeFunctionExecutor, ClientTlsConfigInjector, HeadersInjector,
  // QueryParametersInjector, BodyInjector, Signatory, CredentialInjectionMetrics, EventBuilder,
  // EventSender, ConnectToServer.
  FilterChain build_request_chain() const;
  // HttpResetMessageState, ServerWorkloadAddrSettr, ErrorBuilderForErrorResponse,
  // ErrorBuilderAuthErrorResponse, EventBuilder, EventSender.
  FilterChain build_response_chain() const;

  const ChainServices& services() const noexcept { return services_; }

 private:
  ChainServices services_;
};

}  // namespace kestro::proxy
