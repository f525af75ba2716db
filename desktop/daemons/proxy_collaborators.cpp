// The proxy daemon's own collaborators on the control-plane side: the global command queue, the
// event reporter over the process-wide event queue, agent registration, the assembled proxy's
// HTTP handler, the root-store update and the wait until the daemon can inject.
#include <memory>
#include <optional>
#include <utility>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>

#include "base/logging.hpp"
#include "controlplane/client/client_default.hpp"
#include "controlplane/client/command_queue.hpp"
#include "controlplane/transport/root_store.hpp"
#include "credentials/registration.hpp"
#include "desktop/daemons/proxy_daemon.hpp"
#include "desktop/daemons/proxy_daemon_run.hpp"
#include "proxy/assembly.hpp"
#include "proxy/events/event_queue.hpp"
#include "proxy/events/event_reporter.hpp"
#include "proxy/resolution/process_gathering.hpp"
#include "proxy/upstream/outbound_tls.hpp"

namespace kestro::desktop {
namespace asio = boost::asio;

using proxy_daemon_detail::kLog;
using proxy_daemon_detail::kTuple;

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

}  // namespace kestro::desktop
