#include "desktop/daemons/proxy_daemon.hpp"

#include "assessment/host_sources.hpp"
#include "controlplane/client/client_default.hpp"
#include "controlplane/client/command_queue.hpp"
#include "controlplane/transport/connection_status.hpp"
#include "credentials/registration.hpp"
#include "base/close_on_exec.hpp"
#include "base/descriptor_limit.hpp"
#include "proxy/events/event_queue.hpp"
#include "proxy/events/event_reporter.hpp"
#include "controlplane/transport/root_store.hpp"
#include "proxy/assembly.hpp"
#include "proxy/exchange/loop_checker.hpp"
#include "proxy/upstream/outbound_tls.hpp"
#include "proxy/resolution/process_gathering.hpp"

#include <fmt/format.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/async_mutex.hpp"
#include "base/backoff.hpp"
#include "base/logging.hpp"
#include "base/runtime.hpp"
#include "base/timeout.hpp"
#include "controlplane/tokens/tenancy_resolution.hpp"
#include "desktop/ipc/daemon_clients.hpp"
#include "desktop/ipc/ipc_client.hpp"
#include "desktop/common/json_forms.hpp"
#include "proxy/listener/tcp_server.hpp"
#include "url/url.hpp"

namespace kestro::desktop {
namespace asio = boost::asio;
using tcp = asio::ip::tcp;

namespace {

constexpr log::Target kLog{"kestro_desktop::proxy_daemon"};
constexpr log::Target kLoopLog{"kestro_proxy::loop_checker"};
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

enum class ProxyDaemonError { Fetch = 1, Start, Bind, Handler };
constexpr std::string_view error_domain(ProxyDaemonError) { return "proxy_daemon"; }

constexpr std::string_view kConnectPrefix =
    "error occurred when trying to connect to the credential daemon: ";
constexpr std::string_view kParsePrefix =
    "unable to parse the access token returned by the credential daemon: ";
constexpr std::string_view kReceiving =
    "There was an error when receiving a message from the credential daemon";

}  // namespace

std::string log_form(const ProxyDaemonAuthState& state) {
  switch (state.kind) {
    case ProxyDaemonAuthState::Kind::Uninitialized:
      return "Uninitialized";
    case ProxyDaemonAuthState::Kind::HasToken:
      return "HasToken(\"REDACTED\")";
    case ProxyDaemonAuthState::Kind::LoggedOut:
      return "LoggedOut";
  }
  return "Uninitialized";
}

// --- Token provider --------------------------------------------------------------------------

ProxyDaemonTokenProvider::ProxyDaemonTokenProvider(std::filesystem::path credential_pipe,
                                                   std::shared_ptr<const Clocks> clocks)
    : credential_pipe_(std::move(credential_pipe)), clocks_(std::move(clocks)) {}

ProxyDaemonAuthState ProxyDaemonTokenProvider::auth_state() const {
  std::shared_lock lock(mutex_);
  return state_;
}

void ProxyDaemonTokenProvider::set_auth_state(ProxyDaemonAuthState state) {
  {
    std::unique_lock lock(mutex_);
    state_ = std::move(state);
  }
  state_changes_.publish();
}

Result<std::string> ProxyDaemonTokenProvider::current_token() const {
  std::shared_lock lock(mutex_);
  if (state_.kind == ProxyDaemonAuthState::Kind::HasToken && state_.token) {
    return state_.token->access_token;
  }
  return fail(ProxyDaemonError::Fetch, "proxy has no Kestro access token");
}

void ProxyDaemonTrustedToken::bind(std::shared_ptr<const ProxyDaemonTokenProvider> provider) {
  std::lock_guard lock(mutex_);
  provider_ = std::move(provider);
}

assessment::Gathered<assessment::TrustedOidcToken>
ProxyDaemonTrustedToken::get_trusted_oidc_token() {
  std::shared_ptr<const ProxyDaemonTokenProvider> provider;
  {
    std::lock_guard lock(mutex_);
    provider = provider_;
  }
  if (!provider) co_return fail(ProxyDaemonError::Fetch, "proxy has no Kestro access token");
  auto text = provider->current_token();
  if (!text) co_return std::unexpected(std::move(text.error()));
  co_return assessment::TrustedOidcToken{assessment::TrustedOidcTokenKind::Oidc, std::move(*text)};
}

assessment::AssessmentGatheringParameters proxy_daemon_gathering_parameters(
    std::shared_ptr<ProxyDaemonTrustedToken> token) {
  assessment::AssessmentGatheringParameters p;
  p.kerberos_args.kerberos_attestation_enabled = false;
  p.trusted_oidc_token = std::move(token);
  p.hostname_gatherer = std::make_shared<assessment::HostnameGatherer>();
  p.machine_id_gatherer = std::make_shared<assessment::MachineIdGatherer>();
  p.serial_number_gatherer = std::make_shared<assessment::WmiSerialNumberGathering>();
  p.network_interfaces = std::make_shared<assessment::StandardNetworkInterfacesGathering>();
  p.crowdstrike = std::make_shared<assessment::RegistryCrowdstrikeGathering>();
  return p;
}

asio::awaitable<Status> ProxyDaemonTokenProvider::fetch_from_credential_daemon() {
  auto connection = co_await connect_named_pipe(credential_pipe_, clocks_);
  if (!connection) {
    std::string text = fmt::format("{}{}", kConnectPrefix, connection.error().message());
    co_return std::unexpected(Error::with_context(ProxyDaemonError::Fetch, std::move(text),
                                                  std::move(connection.error())));
  }
  using C = CredentialDaemonClientMsg;
  using S = CredentialDaemonServerMsg;
  const C token_request{C::TavelCommanderAccessTokenReq{}};
  auto reply = co_await request(**connection, token_request);
  std::optional<Error> receiving;
  if (!reply) {
    receiving = Error::with_context(std::string(kReceiving), std::move(reply.error()));
  } else if (!std::holds_alternative<S::TavelCommanderAccessTokenResp>(reply->value)) {
    receiving = Error(ProxyDaemonError::Fetch, std::string(kReceiving),
                      std::make_shared<const Error>(
                          "Wrong message type received from the credential daemon in response to "
                          "an TavelCommanderAccessTokenReq"));
  }
  if (receiving) {
    co_return std::unexpected(Error::with_context(ProxyDaemonError::Fetch,
                                                  fmt::format("{}{}", kConnectPrefix, kReceiving),
                                                  std::move(*receiving)));
  }
  auto& token = std::get<S::TavelCommanderAccessTokenResp>(reply->value).token;
  if (!token.access_token) {
    kLog.debug("Unable to obtain Kestro auth token, entering LoggedOut auth state");
    set_auth_state({ProxyDaemonAuthState::Kind::LoggedOut, std::nullopt});
    co_return Status{};
  }
  const SystemTime now = clocks_->wall_now();
  auto parsed = controlplane::KestroIdpAccessToken::parse(*token.access_token, now);
  if (!parsed) {
    std::string text = fmt::format("{}{}", kParsePrefix, parsed.error().message());
    co_return std::unexpected(
        Error::with_context(ProxyDaemonError::Fetch, std::move(text), std::move(parsed.error())));
  }
  if (parsed->expires_at > now) {
    kLog.debug("Entering HasToken auth state");
    set_auth_state({ProxyDaemonAuthState::Kind::HasToken, std::move(*parsed)});
  } else {
    kLog.debug("The Kestro auth token is expired, entering LoggedOut auth state");
    set_auth_state({ProxyDaemonAuthState::Kind::LoggedOut, std::nullopt});
  }
  co_return Status{};
}

asio::awaitable<Result<std::optional<controlplane::CloudAccessToken>>>
ProxyDaemonTokenProvider::try_get_token() {
  if (auth_state().kind == ProxyDaemonAuthState::Kind::Uninitialized) {
    Status fetched = co_await fetch_from_credential_daemon();
    if (!fetched) {
      co_return fail(ProxyDaemonError::Fetch, fetched.error().message());
    }
  }
  ProxyDaemonAuthState state = auth_state();
  switch (state.kind) {
    case ProxyDaemonAuthState::Kind::HasToken:
      co_return std::optional<controlplane::CloudAccessToken>(std::move(*state.token));
    case ProxyDaemonAuthState::Kind::LoggedOut:
      co_return std::optional<controlplane::CloudAccessToken>{};
    case ProxyDaemonAuthState::Kind::Uninitialized:
      break;
  }
  co_return fail(ProxyDaemonError::Fetch, "No access token available");
}

asio::awaitable<Status> ProxyDaemonTokenProvider::initial_token_fetch() {
  auto self = shared_from_this();
  ExponentialBackoff backoff{Duration::from_secs(1), Duration::from_secs(1),
                             Duration::from_secs(15)};
  while (true) {
    Status fetched = co_await self->fetch_from_credential_daemon();
    if (!fetched) {
      kLog.error("{}", fetched.error().message());
    } else {
      ProxyDaemonAuthState state = self->auth_state();
      if (state.kind != ProxyDaemonAuthState::Kind::Uninitialized) {
        kLog.debug("New auth state: {}", log_form(state));
        co_return Status{};
      }
    }
    bool slept = co_await self->clocks_->sleep_for(backoff.current);
    if (!slept) co_return Status{};
    next_backoff(backoff);
  }
}

// --- Loop check ------------------------------------------------------------------------------

asio::awaitable<Status> check_proxy_loop(const http::ProxyMatcher& matcher, uint16_t port,
                                         std::shared_ptr<const Clocks> clocks) {
  struct Probe {
    std::string_view label;
    std::string_view url;
  };
  for (const Probe& probe : {Probe{"HTTP", "http://0.0.0.0"}, Probe{"HTTPS", "https://0.0.0.0"}}) {
    auto url = url::Url::parse(probe.url);
    if (!url) continue;
    auto choice = matcher.intercept(*url);
    if (!choice) continue;
    const std::string shown = choice->address.to_string();
    auto executor = co_await asio::this_coro::executor;
    tcp::resolver resolver(executor);
    auto resolved = co_await with_timeout(
        *clocks, Duration::from_secs(2),
        resolver.async_resolve(choice->address.host,
                               std::to_string(choice->address.port_or_default()), kTuple));
    if (!resolved) {
      kLoopLog.warn(
          "Timed out resolving upstream proxy address {} while checking for a proxy loop. "
          "Skipping the loop check for {} traffic.",
          shown, probe.label);
      continue;
    }
    auto& [ec, results] = *resolved;
    if (ec || results.empty()) continue;
    // A connection tries every address in turn: any of them on this proxy is a loop.
    if (std::any_of(results.begin(), results.end(), [port](const auto& entry) {
          return proxy::is_own_proxy_address(entry.endpoint(), port);
        })) {
      co_return std::unexpected(Error(
          ProxyDaemonError::Start, "Unable to start proxy daemon",
          std::make_shared<const Error>(fmt::format(
              "An upstream proxy for {} traffic is configured and points to {}, which is this "
              "proxy's own address. This would cause an infinite loop.",
              probe.label, shown))));
    }
  }
  co_return Status{};
}

// --- Request handling ------------------------------------------------------------------------

namespace {

struct ProxyHandlerContext {
  std::function<void()> abort_http;
  std::shared_ptr<ProxyDaemonTokenProvider> tokens;
  EventReporterChannels events;
  std::shared_ptr<AsyncMutex> single_lock = std::make_shared<AsyncMutex>();
  std::shared_ptr<AsyncMutex> final_lock = std::make_shared<AsyncMutex>();
  std::shared_ptr<CommandQueueControl> control;
  std::shared_ptr<std::mutex> tenancy_mutex;
  std::shared_ptr<std::optional<types::Tenancy>> tenancy;
  std::function<void(std::shared_ptr<controlplane::TokenProviding>, types::Tenancy)>
      spawn_registration;
  uint16_t port = 0;
  std::shared_ptr<const Clocks> clocks;
  std::shared_ptr<std::atomic<bool>> shutting_down = std::make_shared<std::atomic<bool>>(false);
  // Closed when the accept loop of the proxy has ended (its live connections closed).
  std::shared_ptr<TaskChannel<std::monostate>> http_done;
};

// Asks the event reporter for a flush and waits for its completion; false when it is gone.
asio::awaitable<void> flush_events(const ProxyHandlerContext& ctx, uint8_t kind) {
  auto [ec] = co_await ctx.events.requests->async_send(boost::system::error_code{}, kind, kTuple);
  if (ec) {
    kLog.error("Unable to request an event flush: the event reporting task is gone.");
    co_return;
  }
  auto& lock = kind == 1 ? *ctx.single_lock : *ctx.final_lock;
  auto& completed = kind == 1 ? *ctx.events.single_completed : *ctx.events.final_completed;
  auto guard = co_await lock.lock();
  auto [done, unit] = co_await completed.async_receive(kTuple);
  (void)done;  // the channel's end (the reporter gone) also ends the wait
  (void)unit;
}

// The rest of a shutdown, after the daemon's socket has stopped taking clients: the proxy's
// connections end (their last events queued), the final flush, then the command queue's stop.
asio::awaitable<Status> finish_shutdown(const ProxyHandlerContext& ctx) {
  if (ctx.http_done) {
    auto [ended, unit] = co_await ctx.http_done->async_receive(kTuple);
    (void)ended;  // the channel's close is the end
    (void)unit;
  }
  co_await flush_events(ctx, 0);
  auto [ec] = co_await ctx.control->async_send(boost::system::error_code{}, true, kTuple);
  if (ec) {
    co_return std::unexpected(Error(ProxyDaemonError::Handler,
                                    "Unable to shutdown the command queue loop",
                                    std::make_shared<const Error>("channel closed")));
  }
  co_return Status{};
}

asio::awaitable<Result<IpcLineReply>> handle_proxy_daemon_client(const ProxyHandlerContext& ctx,
                                                                 ProxyDaemonClientMsg message) {
  using M = ProxyDaemonClientMsg;
  IpcLineReply reply;
  switch (message.value.index()) {
    case 0: {
      kLog.info("Received request for proxy daemon status.");
      ProxyDaemonServerMsg status{ProxyDaemonServerMsg::DaemonStatusResp{
          ProxyDaemonStatus{static_cast<uint32_t>(::getpid()),
                            {{ctx.port, "http"}},
                            controlplane::connection_status::unreachable_since()}}};
      reply.lines.push_back(to_json_text(status));
      co_return reply;
    }
    case 1: {
      kLog.info("Received new TavelCommander access token.");
      auto& text = std::get<M::NewTavelCommanderAccessToken>(message.value).access_token;
      auto parsed = controlplane::KestroIdpAccessToken::parse(text, ctx.clocks->wall_now());
      if (!parsed) {
        kLog.error(
            "{}", error_with_causes(Error::with_context(
                      "Malformed access token from credential daemon", std::move(parsed.error()))));
        co_return reply;
      }
      ctx.tokens->set_auth_state({ProxyDaemonAuthState::Kind::HasToken, std::move(*parsed)});
      auto resolved =
          co_await controlplane::resolve_tenancy(ctx.clocks, Duration::from_secs(15), *ctx.tokens);
      bool changed = false;
      {
        std::lock_guard lock(*ctx.tenancy_mutex);
        changed = ctx.tenancy->has_value() && !(**ctx.tenancy == *resolved);
        if (changed) *ctx.tenancy = *resolved;
      }
      if (!changed) co_return reply;
      if (ctx.spawn_registration) ctx.spawn_registration(ctx.tokens, *resolved);
      auto [ec] = co_await ctx.control->async_send(boost::system::error_code{}, false, kTuple);
      if (ec) {
        kLog.error("Unable to restart the command queue with the new access token: {}",
                   "channel closed");
      }
      co_return reply;
    }
    case 2: {
      kLog.info("Received logout notification.");
      co_await flush_events(ctx, 1);
      ctx.tokens->set_auth_state({ProxyDaemonAuthState::Kind::LoggedOut, std::nullopt});
      co_return reply;
    }
    default: {
      // The proxy and the daemon's socket stop taking clients before anything else: a daemon
      // that is shutting down must not be mistaken for a running one while its events are
      // flushed. The flush and the command queue's stop follow once the listener has stopped
      // (`finish_shutdown`).
      kLog.info("Received command to shut down proxy daemon.");
      ctx.abort_http();
      ctx.shutting_down->store(true);
      reply.disposition = ConnectionDisposition::StopListener;
      co_return reply;
    }
  }
}

// The stand-ins of the control-plane side.
asio::awaitable<Status> wait_for_command_queue_stop(std::shared_ptr<controlplane::TokenProviding>,
                                                    std::shared_ptr<CommandQueueControl> control) {
  while (true) {
    auto [ec, stop] = co_await control->async_receive(kTuple);
    if (ec || stop) co_return Status{};
  }
}

asio::awaitable<Status> answer_flushes(EventReporterChannels channels) {
  while (true) {
    auto [ec, kind] = co_await channels.requests->async_receive(kTuple);
    if (ec) co_return Status{};
    if (kind == 1) {
      auto [sent] = co_await channels.single_completed->async_send(boost::system::error_code{},
                                                                   std::monostate{}, kTuple);
      (void)sent;
    } else {
      auto [sent] = co_await channels.final_completed->async_send(boost::system::error_code{},
                                                                  std::monostate{}, kTuple);
      (void)sent;
      co_return Status{};
    }
  }
}

}  // namespace

// --- The daemon's own collaborators ----------------------------------------------------------

namespace {

// Hands the daemon's control messages on to the global command queue; ends after a stop.
asio::awaitable<void> forward_queue_control(std::shared_ptr<CommandQueueControl> from,
                                            std::shared_ptr<controlplane::ControlChannel> to) {
  while (true) {
    auto [ec, stop] = co_await from->async_receive(kTuple);
    if (ec) co_return;
    if (stop) {
      // A stop that finds the channel full closes it: the queue takes what waits there, then
      // ends at the closed channel.
      if (!to->try_send(true)) to->close();
      co_return;
    }
    // A full channel already holds a restart, which makes this one redundant.
    if (!to->try_send(false)) kLog.debug("A command queue restart is already pending.");
  }
}

// The global command queue over the first control-plane client: it derives the tenancy from the
// token provider, connects to the tenant's control plane and publishes the connection that both
// control-plane clients use.
asio::awaitable<Status> run_global_queue(
    std::shared_ptr<controlplane::ControlPlaneClient> client,
    std::shared_ptr<controlplane::TokenProviding> tokens,
    std::shared_ptr<CommandQueueControl> control,
    std::shared_ptr<const assessment::AssessmentGatheringParameters> parameters) {
  using namespace asio::experimental::awaitable_operators;
  auto channel = std::make_shared<controlplane::ControlChannel>(1);
  auto queue = controlplane::run_global_command_queue(std::move(client), std::move(tokens),
                                                      std::move(parameters), {}, channel);
  auto forwarding = forward_queue_control(std::move(control), channel);
  co_await (std::move(queue) && std::move(forwarding));
  co_return Status{};
}

// Hands flush requests on to the event reporter and its confirmations back; ends after the final
// flush has been confirmed (or when either side is gone).
asio::awaitable<void> forward_flushes(EventReporterChannels daemon,
                                      std::shared_ptr<proxy::FlushRequestChannel> requests,
                                      std::shared_ptr<proxy::FlushCompletedChannel> single,
                                      std::shared_ptr<proxy::FlushCompletedChannel> final_done) {
  while (true) {
    auto [ec, kind] = co_await daemon.requests->async_receive(kTuple);
    if (ec) co_return;
    auto [sent] = co_await requests->async_send(boost::system::error_code{}, kind, kTuple);
    if (sent) co_return;
    if (kind == proxy::kSingleFlush) {
      auto [done] = co_await single->async_receive(kTuple);
      if (done) co_return;
      auto [told] = co_await daemon.single_completed->async_send(boost::system::error_code{},
                                                                 std::monostate{}, kTuple);
      (void)told;
    } else {
      auto [done] = co_await final_done->async_receive(kTuple);
      if (done) co_return;
      auto [told] = co_await daemon.final_completed->async_send(boost::system::error_code{},
                                                                std::monostate{}, kTuple);
      (void)told;
      co_return;
    }
  }
}

// The event reporter over the first control-plane client and the process-wide event queue.
asio::awaitable<Status> run_reporter(std::shared_ptr<controlplane::ControlPlaneClient> client,
                                     EventReporterChannels daemon) {
  using namespace asio::experimental::awaitable_operators;
  auto executor = co_await asio::this_coro::executor;
  proxy::EventReporterSettings settings;
  settings.client = std::move(client);
  settings.flush_requests = std::make_shared<proxy::FlushRequestChannel>(executor, 1);
  settings.flush_events_completed = std::make_shared<proxy::FlushCompletedChannel>(executor, 1);
  settings.single_flush_events_completed =
      std::make_shared<proxy::FlushCompletedChannel>(executor, 1);
  settings.queue = proxy::event_queue();
  auto forwarding =
      forward_flushes(std::move(daemon), settings.flush_requests,
                      settings.single_flush_events_completed, settings.flush_events_completed);
  auto reporting = proxy::run_event_reporter(std::move(settings));
  co_await (std::move(reporting) && std::move(forwarding));
  co_return Status{};
}

// The registration task of one tenancy, run among the daemon's tasks.
asio::awaitable<void> register_agent(std::shared_ptr<controlplane::TokenProviding> tokens,
                                     std::shared_ptr<const types::Tenancy> tenancy) {
  credentials::CloudRegistrant registrant;
  try {
    co_await credentials::run_registration(std::move(tokens), nullptr, std::move(tenancy),
                                           registrant);
  } catch (const boost::system::system_error& e) {
    // Stopped with the daemon: not a failure.
    if (e.code() != asio::error::operation_aborted) {
      kLog.error("Registration task panicked: {}", e.what());
    }
  } catch (const std::exception& e) {
    kLog.error("Registration task panicked: {}", e.what());
  }
}

// Until `deadline`: the provider settled, and with a token a live channel in the process-wide
// slot that both control-plane clients use.
asio::awaitable<void> wait_until_injecting(std::shared_ptr<ProxyDaemonTokenProvider> tokens,
                                           std::shared_ptr<const Clocks> clocks,
                                           MonotonicTime deadline) {
  using namespace asio::experimental::awaitable_operators;
  auto& slot = controlplane::control_plane_connection();
  while (clocks->monotonic_now() < deadline) {
    const uint64_t state_seen = tokens->state_changes().version();
    const uint64_t channel_seen = slot.publications.version();
    const ProxyDaemonAuthState::Kind kind = tokens->auth_state().kind;
    if (kind == ProxyDaemonAuthState::Kind::LoggedOut) co_return;
    if (kind == ProxyDaemonAuthState::Kind::Uninitialized) {
      co_await (tokens->state_changes().changed_since(state_seen) || clocks->sleep_until(deadline));
      continue;
    }
    std::optional<controlplane::BearerTokenService> channel;
    {
      auto guard = co_await slot.mutex.lock();
      channel = slot.value.channel;
    }
    if (channel && channel->channel().alive()) co_return;
    if (channel) {
      auto woke = co_await (channel->ready() || slot.publications.changed_since(channel_seen) ||
                            tokens->state_changes().changed_since(state_seen) ||
                            clocks->sleep_until(deadline));
      if (woke.index() == 0 && std::get<0>(woke)) co_return;
      continue;
    }
    co_await (slot.publications.changed_since(channel_seen) ||
              tokens->state_changes().changed_since(state_seen) || clocks->sleep_until(deadline));
  }
  kLog.info("Reporting the start before the control plane is reachable.");
}

}  // namespace

ProxyDaemonCollaborators production_proxy_collaborators() {
  ProxyDaemonCollaborators c;
  // Two clients over the one published connection: the first for the command queue and the
  // event reporter, the second inside the HTTP handler.
  std::shared_ptr<controlplane::ControlPlaneClient> queue_client =
      controlplane::DefaultControlPlaneClient::create();
  // One parameter set for every assessment run of the process: the command stream's and the
  // proxy's.
  c.trusted_token = std::make_shared<ProxyDaemonTrustedToken>();
  auto parameters = std::make_shared<const assessment::AssessmentGatheringParameters>(
      proxy_daemon_gathering_parameters(c.trusted_token));
  c.run_command_queue = [queue_client, parameters](
                            std::shared_ptr<controlplane::TokenProviding> tokens,
                            std::shared_ptr<CommandQueueControl> control) {
    return run_global_queue(queue_client, std::move(tokens), std::move(control), parameters);
  };
  c.run_event_reporter = [queue_client](EventReporterChannels channels) {
    return run_reporter(queue_client, std::move(channels));
  };
  c.registration = [](std::shared_ptr<controlplane::TokenProviding> tokens,
                      types::Tenancy tenancy) {
    return register_agent(std::move(tokens),
                          std::make_shared<const types::Tenancy>(std::move(tenancy)));
  };
  proxy::ProxyAssemblyOptions assembly;
  assembly.control_plane = controlplane::DefaultControlPlaneClient::create();
  assembly.gatherer = proxy::process_gathering();
  assembly.gathering = *parameters;
  c.directive_cache = credentials::directive_cache(false);
  assembly.directive_cache = c.directive_cache;
  c.credentials_cache = credentials::credentials_cache();
  c.key_pair_cache = proxy::tls_decryption_key_cache();
  proxy::AssembledProxy assembled = proxy::assemble_proxy(std::move(assembly));
  c.http_handler = assembled.handler;
  c.close_idle_upstream = [upstream = assembled.upstream] { upstream->close_idle_connections(); };
  c.update_root_certificates = []() -> asio::awaitable<Status> {
    co_return co_await proxy::update_root_certificates(
        proxy::outbound_root_store(), controlplane::platform_certificate_sources());
  };
  // A request sent the moment `jxd start` returns gets its credential: the start is reported
  // once the daemon can inject (or its limit has passed).
  c.wait_until_ready = [](std::shared_ptr<ProxyDaemonTokenProvider> tokens,
                          MonotonicTime deadline) -> asio::awaitable<void> {
    co_await wait_until_injecting(std::move(tokens), system_clocks(), deadline);
  };
  return c;
}

// --- The daemon main -------------------------------------------------------------------------

namespace {

// The io_context executor under a task's executor (for a strand of the accept loop's own).
IoExecutor io_executor_of(const asio::any_io_executor& executor) {
  if (const auto* strand = executor.target<StrandTaskExecutor>()) {
    return strand->inner().get_inner_executor();
  }
  if (const auto* task = executor.target<TaskExecutor>()) return task->inner();
  if (const auto* strand = executor.target<StrandExecutor>()) return strand->get_inner_executor();
  if (const auto* plain = executor.target<IoExecutor>()) return *plain;
  fatal("the proxy daemon runs on an io_context executor");
}

// What the steps of a running proxy daemon share.
struct ProxyDaemonRun {
  ProxyDaemonRun(ProxyDaemonOptions& o, asio::any_io_executor e)
      : options(o),
        executor(e),
        clocks(o.clocks),
        tasks(std::make_shared<DaemonTasks>(std::move(e))) {}

  ProxyDaemonOptions& options;
  asio::any_io_executor executor;
  std::shared_ptr<const Clocks> clocks;
  // The latest moment to report the start.
  MonotonicTime ready_by{};
  std::shared_ptr<DaemonTasks> tasks;
  std::vector<std::string_view> names;  // of the tasks started, by index
  std::shared_ptr<ProxyHandlerContext> context = std::make_shared<ProxyHandlerContext>();
  // Ends the certificate updater and the caches' purges.
  std::shared_ptr<TaskChannel<bool>> background_stop;
  std::optional<StrandExecutor> http_strand;
  std::shared_ptr<tcp::acceptor> acceptor;
  std::shared_ptr<asio::signal_set> signals;
  std::shared_ptr<IpcListener> ipc;  // its client tasks outlive its accept loop

  void start(std::string_view name, asio::awaitable<Status> task) {
    tasks->start(std::move(task));
    names.push_back(name);
  }

  // On every way out: the background tasks are told to end, the proxy's listener closes (which
  // ends the accept loop, then its connections' drain) and the signals are no longer awaited.
  void close() {
    if (background_stop) background_stop->close();
    if (context->control) context->control->close();
    if (context->events.requests) context->events.requests->close();
    if (acceptor) {
      asio::post(*http_strand, [acceptor = acceptor] {
        boost::system::error_code ignored;
        acceptor->close(ignored);
      });
    }
    if (signals) {
      boost::system::error_code ignored;
      signals->cancel(ignored);
    }
  }
};

void apply_defaults(ProxyDaemonOptions& options) {
  if (!options.clocks) options.clocks = system_clocks();
  ProxyDaemonCollaborators& c = options.collaborators;
  if (!c.run_command_queue) c.run_command_queue = wait_for_command_queue_stop;
  if (!c.run_event_reporter) c.run_event_reporter = answer_flushes;
  if (!c.update_root_certificates)
    c.update_root_certificates = []() -> asio::awaitable<Status> { co_return Status{}; };
  if (!c.directive_cache) c.directive_cache = credentials::directive_cache(false);
  if (!c.http_handler)
    c.http_handler = std::make_shared<proxy::HttpHandler>(proxy::HttpHandlerOptions{});
}

// Every intercepted connection holds two descriptors: the soft limit goes up to the hard one.
void raise_descriptors() {
  if (auto limits = raise_descriptor_limit()) {
    kLog.info("Open descriptor limit: {}.", limits->soft);
  } else {
    kLog.warn("Unable to raise the open descriptor limit: {}", limits.error().message());
  }
}

// The certificate updater: a reload every 30 s until `stop` closes.
asio::awaitable<Status> update_certificates(std::function<asio::awaitable<Status>()> update,
                                            std::shared_ptr<const Clocks> clocks,
                                            std::shared_ptr<TaskChannel<bool>> stop) {
  using namespace asio::experimental::awaitable_operators;
  while (true) {
    auto woke = co_await (stop->async_receive(asio::as_tuple(asio::use_awaitable)) ||
                          clocks->sleep_for(Duration::from_secs(proxy::kRootStoreReloadSecs)));
    if (woke.index() == 0 || !std::get<1>(woke)) co_return Status{};
    // A failed reload keeps the previous store: the daemon goes on with the roots it has.
    if (Status updated = co_await update(); !updated) {
      kLog.error("{}", error_with_causes(updated.error()));
    }
  }
}

// The command queue: the tenancy first (recorded, and its registration started), then the queue
// until it is told to stop.
asio::awaitable<Status> run_queue(std::shared_ptr<ProxyHandlerContext> ctx,
                                  ProxyDaemonCollaborators::RunCommandQueue run) {
  auto resolved =
      co_await controlplane::resolve_tenancy(ctx->clocks, Duration::from_secs(15), *ctx->tokens);
  {
    std::lock_guard lock(*ctx->tenancy_mutex);
    *ctx->tenancy = *resolved;
  }
  if (ctx->spawn_registration) ctx->spawn_registration(ctx->tokens, *resolved);
  Status ran;
  try {
    ran = co_await run(ctx->tokens, ctx->control);
  } catch (const std::exception& e) {
    ctx->control->close();
    throw std::runtime_error(
        fmt::format("Command queue task terminated unexpectedly: {}", e.what()));
  }
  ctx->control->close();
  co_return ran;
}

// A cache's purge: a pass at once, then one every `period`, until `stop` closes.
template <class Cache>
asio::awaitable<Status> purge_until_stopped(std::shared_ptr<Cache> cache,
                                            std::shared_ptr<const Clocks> clocks,
                                            std::shared_ptr<TaskChannel<bool>> stop,
                                            Duration period) {
  using namespace asio::experimental::awaitable_operators;
  co_await (stop->async_receive(asio::as_tuple(asio::use_awaitable)) ||
            credentials::purge_periodically(std::move(cache), std::move(clocks), period));
  co_return Status{};
}

// Steps 2-9: the certificate updater, the token provider and its initial fetch, the command
// queue, the event reporter and the directive cache's purge.
void start_background_tasks(ProxyDaemonRun& run) {
  ProxyDaemonCollaborators& c = run.options.collaborators;
  ProxyHandlerContext& ctx = *run.context;
  run.background_stop = std::make_shared<TaskChannel<bool>>(run.executor, 1);
  run.start("certificate updater",
            update_certificates(c.update_root_certificates, run.clocks, run.background_stop));

  ctx.clocks = run.clocks;
  ctx.tokens = std::make_shared<ProxyDaemonTokenProvider>(
      run.options.paths->ipc_pipe_path(kCredentialDaemonPipe), run.clocks);
  run.start("initial token fetch", ctx.tokens->initial_token_fetch());
  if (c.trusted_token) c.trusted_token->bind(ctx.tokens);
  if (run.options.on_token_provider) run.options.on_token_provider(ctx.tokens);

  ctx.control = std::make_shared<CommandQueueControl>(run.executor, 1);
  ctx.tenancy_mutex = std::make_shared<std::mutex>();
  ctx.tenancy = std::make_shared<std::optional<types::Tenancy>>();
  if (c.registration) {
    ctx.spawn_registration = [tasks = run.tasks, registration = c.registration](
                                 std::shared_ptr<controlplane::TokenProviding> tokens,
                                 types::Tenancy tenancy) {
      tasks->spawn(registration(std::move(tokens), std::move(tenancy)));
    };
  }
  run.start("command queue", run_queue(run.context, c.run_command_queue));

  ctx.events = EventReporterChannels{std::make_shared<FlushRequests>(run.executor, 1),
                                     std::make_shared<FlushCompleted>(run.executor, 1),
                                     std::make_shared<FlushCompleted>(run.executor, 1)};
  run.start("event reporter",
            [](std::function<asio::awaitable<Status>(EventReporterChannels)> report,
               EventReporterChannels events) -> asio::awaitable<Status> {
              Status ran = co_await report(events);
              events.requests->close();
              co_return ran;
            }(c.run_event_reporter, ctx.events));

  // A purge pass at once, then every 300 s, until the daemon ends.
  run.start("directive cache garbage collector",
            purge_until_stopped(c.directive_cache, run.clocks, run.background_stop,
                                credentials::kDirectiveCachePurgePeriod));
  if (c.credentials_cache) {
    run.start("credentials cache garbage collector",
              purge_until_stopped(c.credentials_cache, run.clocks, run.background_stop,
                                  credentials::kCredentialsCachePurgePeriod));
  }
  if (c.key_pair_cache) {
    run.start("TLS key pair cache garbage collector",
              purge_until_stopped(c.key_pair_cache, run.clocks, run.background_stop,
                                  proxy::kKeyPairPurgePeriod));
  }
}

// Step 11: the proxy's listener on 127.0.0.1, on a strand of its own.
Status bind_http_listener(ProxyDaemonRun& run) {
  const tcp::endpoint address(asio::ip::make_address_v4("127.0.0.1"), run.options.http_proxy_port);
  run.http_strand = asio::make_strand(io_executor_of(run.executor));
  auto acceptor = std::make_shared<tcp::acceptor>(*run.http_strand);
  boost::system::error_code ec;
  ec = open_close_on_exec(*acceptor, address.protocol());
  if (!ec) acceptor->set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec) acceptor->bind(address, ec);
  if (!ec) acceptor->listen(asio::socket_base::max_listen_connections, ec);
  if (ec) {
    return std::unexpected(Error(ProxyDaemonError::Bind,
                                 fmt::format("Unable to bind to {}", socket_address_text(address)),
                                 std::make_shared<const Error>(ec.message())));
  }
  run.acceptor = std::move(acceptor);
  run.context->port = run.acceptor->local_endpoint().port();
  run.context->abort_http = [strand = *run.http_strand, acceptor = run.acceptor] {
    asio::post(strand, [acceptor] {
      boost::system::error_code ignored;
      acceptor->close(ignored);
    });
  };
  return {};
}

// Step 12: the accept loop ("HTTP", not one of the tasks whose end ends the daemon). Its end,
// after its connections have been drained, closes `http_done`.
void start_http_server(ProxyDaemonRun& run) {
  ProxyDaemonCollaborators& c = run.options.collaborators;
  // The heap's free memory goes back to the system after a burst of connections closes; the
  // upstream connections the burst left idle go first.
  proxy::TcpServerOptions server;
  proxy::MemoryTrimOptions trim;
  trim.before_trim = c.close_idle_upstream;
  server.trimmer =
      std::make_shared<proxy::MemoryTrimmer>(run.executor, run.clocks, std::move(trim));
  server.clocks = run.clocks;
  server.drain_limit = kDaemonDrainLimit;
  run.context->http_done = std::make_shared<TaskChannel<std::monostate>>(run.executor, 1);
  run.tasks->spawn([](std::shared_ptr<tcp::acceptor> acceptor,
                      std::shared_ptr<proxy::ConnectionHandling> handler,
                      std::shared_ptr<TaskChannel<std::monostate>> done,
                      proxy::TcpServerOptions server) -> asio::awaitable<void> {
    struct CloseOnExit {
      std::shared_ptr<TaskChannel<std::monostate>> channel;
      ~CloseOnExit() { channel->close(); }
    } close_done{std::move(done)};
    Status served = co_await proxy::run_tcp_server(*acceptor, handler, std::move(server));
    if (!served) kLog.error("{}", error_with_causes(served.error()));
  }(run.acceptor, c.http_handler, run.context->http_done, std::move(server)));
}

// Step 14: the daemon's socket, until a shutdown (whose rest it then runs) or its failure.
asio::awaitable<Status> serve_ipc(std::shared_ptr<IpcListener> listener,
                                  std::shared_ptr<ProxyHandlerContext> context) {
  // A named handler: g++ 12 destroys a prvalue argument of a coroutine twice.
  IpcLineHandler handler = [context](std::string line) -> asio::awaitable<Result<IpcLineReply>> {
    auto message = read_proxy_daemon_client_msg(line);
    if (!message) {
      // Dropped without a log line, as every ended connection is: the text may quote what the
      // client sent.
      co_return fail(IpcError::Parse,
                     "Dropping client connection due to unparseable client message.");
    }
    co_return co_await handle_proxy_daemon_client(*context, std::move(*message));
  };
  Status served = co_await listener->serve(std::move(handler));
  listener->close();
  if (!served || !context->shutting_down->load()) co_return served;
  co_return co_await finish_shutdown(*context);
}

// SIGTERM and SIGINT stop the daemon as `jxd stop` does: through its own socket.
void start_signal_watch(ProxyDaemonRun& run) {
  run.signals = std::make_shared<asio::signal_set>(run.executor, SIGTERM, SIGINT);
  run.tasks->spawn([](std::shared_ptr<asio::signal_set> signals, std::filesystem::path own_pipe,
                      std::shared_ptr<const Clocks> clocks) -> asio::awaitable<void> {
    auto [ec, number] = co_await signals->async_wait(kTuple);
    if (ec) co_return;
    kLog.info("Received signal {}: shutting down the proxy daemon.", number);
    Status sent = co_await shutdown_proxy_daemon(own_pipe, clocks);
    if (!sent) {
      kLog.error("Unable to shut down on the signal: {}", error_with_causes(sent.error()));
    }
  }(run.signals, run.options.own_pipe, run.clocks));
}

// Steps 2-16, once the loop check has passed and the root certificates are loaded.
asio::awaitable<Status> run_proxy_tasks(ProxyDaemonRun& run) {
  start_background_tasks(run);
  if (Status bound = bind_http_listener(run); !bound) co_return bound;
  start_http_server(run);

  // 13. The daemon's socket; the socket directory may not exist yet: a daemon started on its
  // own makes it (0700).
  Status private_dir = ensure_private_directory(run.options.own_pipe.parent_path());
  auto bound = private_dir
                   ? IpcListener::bind(run.executor, run.options.own_pipe, run.clocks)
                   : Result<std::unique_ptr<IpcListener>>(std::unexpected(private_dir.error()));
  if (!bound) co_return std::unexpected(std::move(bound.error()));
  run.ipc = std::move(*bound);
  const size_t ipc_index = run.names.size();
  run.start("IPC listener", serve_ipc(run.ipc, run.context));
  start_signal_watch(run);

  // 15. Started, once the daemon can inject.
  if (run.options.startup && run.options.collaborators.wait_until_ready) {
    co_await run.options.collaborators.wait_until_ready(run.context->tokens, run.ready_by);
  }
  if (run.options.startup) {
    const tcp::endpoint address(asio::ip::make_address_v4("127.0.0.1"),
                                run.options.http_proxy_port);
    ProxyStartupStatus started{ProxyStartupStatus::Started{ProxyDaemonStarted{address}}};
    if (!run.options.startup->try_send(boost::system::error_code{}, std::move(started))) {
      co_return fail(DaemonError::Internal, "Internal credential daemon communication failed.");
    }
  }

  // 16. Until the IPC listener ends, or another task fails.
  auto decides = [ipc_index](const TaskEnd& e) {
    return e.index == ipc_index || e.kind != TaskEnd::Kind::Returned;
  };
  TaskEnd end = co_await run.tasks->wait(decides);
  if (end.kind != TaskEnd::Kind::Returned) {
    co_return std::unexpected(task_join_error(end, run.names[end.index]));
  }
  if (end.error) co_return std::unexpected(std::move(*end.error));
  co_return Status{};
}

}  // namespace

asio::awaitable<Status> run_proxy_daemon(ProxyDaemonOptions options) {
  apply_defaults(options);
  const MonotonicTime ready_by = add_clamped(options.clocks->monotonic_now(), kProxyReadinessLimit);
  raise_descriptors();
  ProxyDaemonCollaborators& c = options.collaborators;
  auto executor = co_await asio::this_coro::executor;
  // 1. The loop check.
  {
    http::ProxyMatcher matcher = c.proxy_matcher ? *c.proxy_matcher : http::ProxyMatcher::system();
    Status checked = co_await check_proxy_loop(matcher, options.http_proxy_port, options.clocks);
    if (!checked) co_return checked;
  }
  // 2. The outbound root certificates. Without a root store the proxy could verify no server:
  // the start fails with the loader's error, before anything is reported as started.
  if (Status loaded = co_await c.update_root_certificates(); !loaded) co_return loaded;

  ProxyDaemonRun run(options, executor);
  run.ready_by = ready_by;
  Status ran = co_await run_proxy_tasks(run);
  // Every task is awaited before the daemon ends: those still waiting are told to end, the rest
  // are stopped (the accept loop, if it still runs, drains its connections first).
  run.close();
  bool stopped = co_await run.tasks->stop(*run.clocks, kDaemonStopLimit);
  (void)stopped;  // logged by the stop
  if (run.ipc) co_await end_ipc_sessions(*run.ipc, *run.clocks);
  co_return ran;
}

}  // namespace kestro::desktop
