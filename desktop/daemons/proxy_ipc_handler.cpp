// The handler of the proxy daemon's socket: the status request, a pushed access token (which may
// change the tenancy and restart the command queue), the logout (a flush of the events) and the
// shutdown (the proxy and the socket stop taking clients, then the final flush and the command
// queue's stop).
#include <unistd.h>

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <variant>

#include "base/logging.hpp"
#include "controlplane/tokens/tenancy_resolution.hpp"
#include "controlplane/transport/connection_status.hpp"
#include "desktop/common/json_forms.hpp"
#include "desktop/daemons/proxy_daemon.hpp"
#include "desktop/daemons/proxy_daemon_run.hpp"
#include "desktop/ipc/ipc.hpp"
#include "desktop/ipc/ipc_messages.hpp"

namespace kestro::desktop::proxy_daemon_detail {
namespace asio = boost::asio;

namespace {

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

}  // namespace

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

}  // namespace kestro::desktop::proxy_daemon_detail
