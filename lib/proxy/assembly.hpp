#pragma once
// The proxy as the daemon runs it: every collaborator of the two filter chains and of CONNECT
// handling made over one control-plane client.
//
// - Directives: `resolve_directive` (the directive cache, then the control plane).
// - Credentials: the credential library's resolution (the credentials cache, then the control
//   plane), its edge-function runs and its CSR collect answers.
// - Tunnels: interception with the per-host key pairs and certificates from the control plane,
//   pass-through otherwise; their access events go to the event queue.
// - Upstream: the HTTP client, trusting the outbound root store's current snapshot (the
//   platform's roots without the tenant CA, kept current by the proxy daemon's certificate updater).
//
// Everything left unset gets the process-wide default.

#include <memory>

#include <boost/asio/any_io_executor.hpp>

#include "assessment/environment.hpp"
#include "base/clock.hpp"
#include "controlplane/client/client.hpp"
#include "credentials/caches.hpp"
#include "proxy/resolution/assessment_gathering.hpp"
#include "proxy/tunnel/connect.hpp"
#include "proxy/resolution/credential_resolution.hpp"
#include "proxy/resolution/directive_resolving.hpp"
#include "proxy/events/event_queue.hpp"
#include "proxy/http1/http_handler.hpp"
#include "proxy/upstream/http_upstream.hpp"
#include "proxy/upstream/outbound_tls.hpp"
#include "proxy/resolution/resolvers.hpp"
#include "proxy/tunnel/tunnel_events.hpp"

namespace kestro::proxy {

// Tunnel events as access events on the event queue: "tcp.open" / "tcp.close" (debug line
// "Event to log: {}"), and the failed interception's event (info line under
// "kestro_proxy::protocols::errors").
class QueuedTunnelEvents final : public TunnelEventReporting {
 public:
  QueuedTunnelEvents(std::shared_ptr<EventQueuing> queue, std::shared_ptr<const Clocks> clocks)
      : queue_(std::move(queue)), clocks_(std::move(clocks)) {}
  boost::asio::awaitable<void> send_tcp_event(const ExchangeContext& context, TcpEventKind kind,
                                              IdentifiedProtocol protocol) override;
  boost::asio::awaitable<void> send_failure_event(const ExchangeContext& context) override;

 private:
  std::shared_ptr<EventQueuing> queue_;
  std::shared_ptr<const Clocks> clocks_;
};

struct ProxyAssemblyOptions {
  std::shared_ptr<controlplane::ControlPlaneClient> control_plane;  // required
  std::shared_ptr<const Clocks> clocks;                             // default: the system's
  std::shared_ptr<EventQueuing> events;           // default: the process-wide queue
  OutboundRootStore* roots = nullptr;             // default: the process-wide store
  std::shared_ptr<AssessmentGathering> gatherer;  // required (the daemon: GatheringRun)
  assessment::AssessmentGatheringParameters gathering;
  credentials::SharedDirectiveCache directive_cache;      // default: the process-wide cache
  credentials::SharedCredentialsCache credentials_cache;  // default: the process-wide cache
  SharedTlsKeyPairCache key_pairs;                        // default: the process-wide cache
  std::shared_ptr<DnsForwardLookup> dns;                  // default: the system resolver
  // The upstream client's settings; its trust is always the outbound root store (`roots`).
  HttpUpstreamOptions upstream;
  std::shared_ptr<PauseDetecting> pause;
  uint64_t inactivity_timeout_secs = kDefaultInactivityTimeoutSecs;
};

struct AssembledProxy {
  std::shared_ptr<HttpHandler> handler;
  std::shared_ptr<ConnectTunnelHandler> tunnel;  // attached to `handler`
  std::shared_ptr<HttpUpstream> upstream;
};

// The caches left unset are the process-wide ones; their purge tasks are the caller's.
AssembledProxy assemble_proxy(ProxyAssemblyOptions options);

}  // namespace kestro::proxy
