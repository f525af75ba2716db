#pragma once
// The proxy daemon: the local HTTP proxy on 127.0.0.1, its socket for the command line and the
// credential daemon, its token provider, and the supervision of its tasks.
//
// Log target "kestro_desktop::proxy_daemon" (the loop check: "kestro_proxy::loop_checker").
//
// The control-plane side (the global command queue, agent registration, the event reporter, the
// root-store updater) is reached through `ProxyDaemonCollaborators`; each member left empty gets
// a stand-in that keeps the daemon's protocol whole without calling the control plane: the
// command queue waits for its control messages, the event reporter answers every flush request
// at once, registration and certificate updates do nothing.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>

#include "assessment/gatherers.hpp"
#include "base/clock.hpp"
#include "base/error.hpp"
#include "controlplane/tokens/cloud_access_token.hpp"
#include "controlplane/tokens/token_provider.hpp"
#include "controlplane/transport/connection_slot.hpp"
#include "credentials/caches.hpp"
#include "desktop/daemons/daemon_support.hpp"
#include "desktop/ipc/ipc.hpp"
#include "desktop/ipc/ipc_messages.hpp"
#include "desktop/common/paths.hpp"
#include "http/proxy_matcher.hpp"
#include "proxy/http1/http_handler.hpp"
#include "proxy/tunnel/tls_decryption.hpp"
#include "types/tenancy.hpp"

namespace kestro::desktop {

// --- Token provider --------------------------------------------------------------------------

struct ProxyDaemonAuthState {
  enum class Kind : uint8_t { Uninitialized, HasToken, LoggedOut };
  Kind kind = Kind::Uninitialized;
  std::optional<controlplane::KestroIdpAccessToken> token;  // HasToken
};
// "Uninitialized", "HasToken(\"REDACTED\")", "LoggedOut": the token is never shown.
std::string log_form(const ProxyDaemonAuthState& state);

// The proxy daemon's access token: asked of the credential daemon only while uninitialised;
// afterwards changed only by a pushed token or a logout. Copies of the shared pointer share the
// state.
class ProxyDaemonTokenProvider final
    : public controlplane::TokenProviding,
      public std::enable_shared_from_this<ProxyDaemonTokenProvider> {
 public:
  ProxyDaemonTokenProvider(std::filesystem::path credential_pipe,
                           std::shared_ptr<const Clocks> clocks);

  // The initial token fetch (back-off 1 s doubling to 15 s), until the provider leaves the
  // uninitialised state; the daemon runs it as one of its supervised tasks.
  boost::asio::awaitable<Status> initial_token_fetch();

  boost::asio::awaitable<Result<std::optional<controlplane::CloudAccessToken>>> try_get_token()
      override;
  // The token text for the assessment's trusted identity token, or "proxy has no Kestro access
  // token"; never asks the credential daemon.
  Result<std::string> current_token() const;
  void set_auth_state(ProxyDaemonAuthState state);
  ProxyDaemonAuthState auth_state() const;
  // Counts the state's replacements; a waiter wakes at the next one.
  controlplane::ChannelPublications& state_changes() { return state_changes_; }

  // One exchange with the credential daemon that ends in a new state, or the fetch error.
  boost::asio::awaitable<Status> fetch_from_credential_daemon();

 private:
  std::filesystem::path credential_pipe_;
  std::shared_ptr<const Clocks> clocks_;
  mutable std::shared_mutex mutex_;
  ProxyDaemonAuthState state_;
  controlplane::ChannelPublications state_changes_;
};

// The trusted identity token of the daemon's assessments: the access token of the token provider
// it is bound to, as an OIDC token. Before it is bound, and while the provider holds no token, it
// fails with "proxy has no Kestro access token". It never waits for a token.
class ProxyDaemonTrustedToken final : public assessment::TrustedOidcTokenProviding {
 public:
  void bind(std::shared_ptr<const ProxyDaemonTokenProvider> provider);
  assessment::Gathered<assessment::TrustedOidcToken> get_trusted_oidc_token() override;

 private:
  mutable std::mutex mutex_;
  std::shared_ptr<const ProxyDaemonTokenProvider> provider_;
};

// The one parameter set of every assessment run of the daemon: no Kerberos attestation, no agent
// controller, no network attestation, no deployment model, no process reader, no allowed
// variables; the host-fact sources of this platform; `token` as the trusted identity token.
assessment::AssessmentGatheringParameters proxy_daemon_gathering_parameters(
    std::shared_ptr<ProxyDaemonTrustedToken> token);

// --- Collaborators ---------------------------------------------------------------------------

// One stop flag per message: false restarts the command queue, true stops it.
using CommandQueueControl = TaskChannel<bool>;
// One byte per flush request: 1 a single flush, 0 the final flush (after which the reporter ends).
using FlushRequests = TaskChannel<uint8_t>;
using FlushCompleted = TaskChannel<std::monostate>;

struct EventReporterChannels {
  std::shared_ptr<FlushRequests> requests;
  std::shared_ptr<FlushCompleted> single_completed;
  std::shared_ptr<FlushCompleted> final_completed;
};

struct ProxyDaemonCollaborators {
  using RunCommandQueue = std::function<boost::asio::awaitable<Status>(
      std::shared_ptr<controlplane::TokenProviding>, std::shared_ptr<CommandQueueControl>)>;
  // The global command queue for the token provider, until the control channel says stop.
  RunCommandQueue run_command_queue;
  // An agent registration for the tenancy, run among the daemon's tasks (none: no registration).
  std::function<boost::asio::awaitable<void>(std::shared_ptr<controlplane::TokenProviding>,
                                             types::Tenancy)>
      registration;
  // The event reporter over its flush channels.
  std::function<boost::asio::awaitable<Status>(EventReporterChannels)> run_event_reporter;
  // One update of the outbound root certificates; its failure at start-up ends the start.
  std::function<boost::asio::awaitable<Status>()> update_root_certificates;
  // The directive cache that the "directive cache garbage collector" purges (default: the
  // process-wide one, which the HTTP handler uses).
  credentials::SharedDirectiveCache directive_cache;
  // The process-wide credentials and TLS key-pair caches the handler uses, each purged by a task
  // of the daemon (none: not purged).
  credentials::SharedCredentialsCache credentials_cache;
  proxy::SharedTlsKeyPairCache key_pair_cache;
  // The HTTP protocol handler (default: the proxy core's `HttpHandler`).
  std::shared_ptr<proxy::ConnectionHandling> http_handler;
  // Closes the handler's pooled idle upstream connections before the heap is trimmed after a
  // burst of connections (none: nothing is closed).
  std::function<void()> close_idle_upstream;
  // The upstream-proxy matcher of the loop check (default: the system's).
  std::optional<http::ProxyMatcher> proxy_matcher;
  // The trusted token of the assessment parameters, bound to the daemon's token provider once
  // that exists (none: the parameters have no token source).
  std::shared_ptr<ProxyDaemonTrustedToken> trusted_token;
  // Waits, until the deadline at the latest, for the daemon to be able to inject: the token
  // provider settled (no stored credential ends the wait at once) and, with a token, a live
  // control-plane connection. The daemon reports its start only after it (none: no wait).
  std::function<boost::asio::awaitable<void>(std::shared_ptr<ProxyDaemonTokenProvider>,
                                             MonotonicTime deadline)>
      wait_until_ready;
};

// How long after its start the proxy daemon waits at most to be able to inject before it reports
// its start (within the starting command's 5 s for the report).
inline constexpr Duration kProxyReadinessLimit = Duration::from_secs(3);

// The daemon's own collaborators: the global command queue (it connects to the tenant's control
// plane and publishes the connection), agent registration, the event reporter over the
// process-wide event queue, the HTTP handler of the assembled proxy (directives, credentials,
// certificates and events over a second default control-plane client on the same published
// connection) and the outbound root-store update from the platform roots.
ProxyDaemonCollaborators production_proxy_collaborators();

using ProxyStartupSender = TaskChannel<ProxyStartupStatus>;

struct ProxyDaemonOptions {
  std::filesystem::path own_pipe;
  std::shared_ptr<const DesktopPaths> paths;
  std::shared_ptr<ProxyStartupSender> startup;
  uint16_t http_proxy_port = 8000;
  ProxyDaemonCollaborators collaborators;
  std::shared_ptr<const Clocks> clocks;
  // Called with the token provider once it exists (tests observe it).
  std::function<void(std::shared_ptr<ProxyDaemonTokenProvider>)> on_token_provider;
};

// The daemon main: returns when the IPC listener ends (success after a shutdown) or a supervised
// task fails, or when start-up fails.
boost::asio::awaitable<Status> run_proxy_daemon(ProxyDaemonOptions options);

// The loop check: fails when the upstream proxy for "http://0.0.0.0" or "https://0.0.0.0" is a
// loopback address at `port`.
boost::asio::awaitable<Status> check_proxy_loop(const http::ProxyMatcher& matcher, uint16_t port,
                                                std::shared_ptr<const Clocks> clocks);

}  // namespace kestro::desktop
