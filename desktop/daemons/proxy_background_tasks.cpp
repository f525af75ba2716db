// The proxy daemon's background tasks: the certificate updater, the token provider's initial
// fetch, the command queue (after the tenancy), the event reporter and the caches' purges.
#include <fmt/format.h>

#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "base/logging.hpp"
#include "controlplane/tokens/tenancy_resolution.hpp"
#include "credentials/caches.hpp"
#include "desktop/daemons/proxy_daemon.hpp"
#include "desktop/daemons/proxy_daemon_run.hpp"
#include "proxy/upstream/outbound_tls.hpp"

namespace kestro::desktop::proxy_daemon_detail {
namespace asio = boost::asio;

namespace {

// The certificate updater: a reload every 30 s until `stop` closes.
asio::awaitable<Status> update_certificates(std::function<asio::awaitable<Status>()> update,
                                            std::shared_ptr<const Clocks> clocks,
                                            std::shared_ptr<TaskChannel<bool>> stop) {
  using namespace asio::experimental::awaitable_operators;
  while (true) {
    auto woke = co_await (stop->async_receive(kTuple) ||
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
  co_await (stop->async_receive(kTuple) ||
            credentials::purge_periodically(std::move(cache), std::move(clocks), period));
  co_return Status{};
}

}  // namespace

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

}  // namespace kestro::desktop::proxy_daemon_detail
