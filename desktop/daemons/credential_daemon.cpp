#include "desktop/daemons/credential_daemon.hpp"

#include <fmt/format.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cmath>

#include "base/logging.hpp"
#include "base/runtime.hpp"
#include "base/timeout.hpp"
#include "controlplane/tokens/cloud_access_token.hpp"
#include "desktop/common/datetime.hpp"
#include "desktop/ipc/ipc_client.hpp"
#include "types/client_id.hpp"
#include "types/user_agent.hpp"

namespace kestro::desktop {
namespace asio = boost::asio;

namespace {

constexpr log::Target kLog{"kestro_desktop::credential_daemon"};
constexpr log::Target kRefreshLog{"kestro_desktop::credential_refresh"};
constexpr log::Target kPushLog{"kestro_desktop::ipc_tasks"};

constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

constexpr std::string_view kLegacyRefused =
    "The credential daemon no longer supports storing legacy credential types.";
constexpr std::string_view kRefreshGone =
    "The credential refresh task failed, credential daemon shutting down.";

SystemTime add_duration(SystemTime t, Duration d) {
  return t + std::chrono::duration_cast<SystemTime::duration>(d.to_chrono());
}

// Sends a refresh command, waiting for room; false when the task has ended.
asio::awaitable<bool> send_signal(RefreshChannel& channel, const RefreshSignal& signal) {
  auto [ec] = co_await channel.async_send(boost::system::error_code{}, signal, kTuple);
  co_return !ec;
}

}  // namespace

std::string_view display(const RefreshState& state) {
  switch (state.kind) {
    case RefreshState::Kind::Waiting:
      return "Waiting";
    case RefreshState::Kind::NeedsRefresh:
      return "NeedsRefresh";
    case RefreshState::Kind::Unauthenticated:
      return "Unauthenticated";
    case RefreshState::Kind::Shutdown:
      return "Shutdown";
  }
  return "Unauthenticated";
}

SystemTime next_refresh_time(SystemTime expires_at, double fraction, SystemTime now) {
  if (expires_at < now) return now;
  const double remaining = std::chrono::duration<double>(expires_at - now).count();
  const auto early_secs = static_cast<int64_t>(std::trunc(fraction * remaining));
  const SystemTime early = now + std::chrono::seconds(early_secs);
  const SystemTime late = expires_at - std::chrono::seconds(600);
  return early < late ? early : late;
}

// --- Token push ------------------------------------------------------------------------------

void push_access_token_to_proxy(TaskGroup& pushes, const asio::any_io_executor& executor,
                                std::filesystem::path proxy_pipe, std::string access_token,
                                bool report_errors, std::shared_ptr<const Clocks> clocks) {
  pushes.spawn(executor,
               [](std::filesystem::path pipe, std::string token, bool report,
                  std::shared_ptr<const Clocks> clocks) -> asio::awaitable<void> {
                 auto connection = co_await connect_named_pipe(pipe, clocks);
                 if (!connection) {
                   if (report) {
                     kPushLog.error(
                         "Unable to push new access token to the proxy daemon; Cause: {}",
                         connection.error().message());
                   }
                   co_return;
                 }
                 ProxyDaemonClientMsg message{
                     ProxyDaemonClientMsg::NewTavelCommanderAccessToken{std::move(token)}};
                 Status sent = co_await write_ipc_message(**connection, message);
                 if (!sent && report) {
                   kPushLog.error("Unable to push new access token to the proxy daemon; Cause: {}",
                                  sent.error().message());
                 }
               }(std::move(proxy_pipe), std::move(access_token), report_errors, std::move(clocks)));
}

// --- The refresh task ------------------------------------------------------------------------

namespace {

// The update that writes refreshed tokens into the stored credentials. When there is nothing to
// update (a logout removed the credentials while the refresh ran, or they are of the legacy
// kind) it keeps what is stored and sets `declined`: the refreshed tokens belong to nobody then.
CredentialUpdate apply_refreshed_credentials(std::string access_token, std::string refresh_token,
                                             std::string expires_at, bool& declined) {
  return [access_token = std::move(access_token), refresh_token = std::move(refresh_token),
          expires_at = std::move(expires_at),
          &declined](std::optional<StoredCredentials> current) -> std::optional<StoredCredentials> {
    if (!current) {
      kRefreshLog.warn(
          "Cannot update stored credentials with refreshed credentials because the original "
          "credentials have been removed during the refresh.");
      declined = true;
      return current;
    }
    auto* brokered = std::get_if<KestroIdpBrokeredStoredCredentials>(&current->value);
    if (brokered == nullptr) {
      kRefreshLog.warn(
          "The stored credentials were for a legacy authentication method. Please login again.");
      declined = true;
      return current;
    }
    brokered->access_token = access_token;
    brokered->refresh_token = refresh_token;
    brokered->expires_at = expires_at;
    return current;
  };
}

}  // namespace

asio::awaitable<Result<RefreshState>> credential_refresh_step(RefreshState state,
                                                              const RefreshContext& ctx) {
  kRefreshLog.info("Checking credential refresh state.");
  const Clocks& clocks = *ctx.clocks;
  switch (state.kind) {
    case RefreshState::Kind::Waiting: {
      SystemTime now = clocks.wall_now();
      if (!(state.due < now)) {
        auto wait = state.due - now;
        kRefreshLog.info("Sleeping for {}s",
                         std::chrono::duration_cast<std::chrono::seconds>(wait).count());
        bool slept = co_await clocks.sleep_for(Duration::from_chrono(wait));
        (void)slept;  // a cancelled sleep ends the step where it stands
      }
      auto guard = co_await ctx.storage->mutex.lock();
      auto loaded = co_await ctx.storage->load();
      if (!loaded) co_return pass_error(loaded);
      const KestroIdpBrokeredStoredCredentials* brokered =
          *loaded ? std::get_if<KestroIdpBrokeredStoredCredentials>(&(*loaded)->value) : nullptr;
      if (brokered == nullptr) {
        co_return fail(DaemonError::Internal,
                       "Unsupported credential type found in credential storage.");
      }
      auto tenancy =
          types::parse_client_id_and_tenancy(brokered->oauth_client_id, brokered->stack_domain);
      if (!tenancy) co_return pass_error(tenancy);
      types::UserAgent agent = co_await types::get_user_agent();
      RefreshState next;
      next.kind = RefreshState::Kind::NeedsRefresh;
      next.settings = OpenIdClientSettings{tenancy->tenancy.id_url(), brokered->oauth_client_id,
                                           std::nullopt, std::move(agent.value)};
      next.refresh_token = brokered->refresh_token;
      co_return next;
    }
    case RefreshState::Kind::NeedsRefresh: {
      if (!ctx.refresher) {
        co_return fail(DaemonError::Internal, "The OpenID token refresh is not available.");
      }
      auto tokens =
          co_await ctx.refresher->refresh_openid_tokens(state.settings, state.refresh_token);
      if (!tokens) co_return pass_error(tokens);
      if (!tokens->lifetime) {
        kRefreshLog.error(
            "The refresh token provided a new access token but it did not indicate when it "
            "expires. Assuming it is already expired.");
        co_return RefreshState{RefreshState::Kind::Unauthenticated, {}, {}, {}};
      }
      std::string refresh_token = state.refresh_token;
      if (tokens->refresh_token) {
        kRefreshLog.info("Obtained a new refresh token from the Kestro tenant.");
        refresh_token = *tokens->refresh_token;
      }
      const Duration lifetime = *tokens->lifetime;
      auto guard = co_await ctx.storage->mutex.lock();
      const SystemTime expires = add_duration(clocks.wall_now(), lifetime);
      std::string expires_text = format_rfc3339(expires, UtcSuffix::NumericOffset);
      bool declined = false;
      Status stored = co_await ctx.storage->store(
          apply_refreshed_credentials(tokens->access_token, refresh_token, expires_text, declined));
      if (!stored) co_return pass_error(stored);
      // Nothing was stored (a logout came first): the new token is pushed to nobody and no
      // refresh is scheduled for it.
      if (declined) co_return RefreshState{RefreshState::Kind::Unauthenticated, {}, {}, {}};
      kRefreshLog.info("Stored new user credential. The new ID token expires at {}", expires_text);
      auto executor = co_await asio::this_coro::executor;
      push_access_token_to_proxy(*ctx.pushes, executor, ctx.paths->ipc_pipe_path(kProxyDaemonPipe),
                                 tokens->access_token, true, ctx.clocks);
      const double secs =
          ctx.fraction * (static_cast<double>(lifetime.secs()) + lifetime.subsec_nanos() / 1e9);
      RefreshState next;
      next.kind = RefreshState::Kind::Waiting;
      next.due = clocks.wall_now() + std::chrono::duration_cast<SystemTime::duration>(
                                         std::chrono::duration<double>(secs));
      co_return next;
    }
    case RefreshState::Kind::Unauthenticated: {
      kRefreshLog.info("Waiting for user to login.");
      bool slept = co_await clocks.sleep_for(Duration::from_secs(3600));
      (void)slept;
      co_return RefreshState{RefreshState::Kind::Unauthenticated, {}, {}, {}};
    }
    case RefreshState::Kind::Shutdown:
      break;
  }
  co_return fail(DaemonError::Internal,
                 "Unexpected shutdown state in credential refresh transition step.");
}

asio::awaitable<Status> credential_refresh_task(RefreshContext ctx,
                                                std::shared_ptr<RefreshChannel> signals,
                                                std::optional<SystemTime> initial_expiry) {
  using namespace asio::experimental::awaitable_operators;
  const SystemTime now = ctx.clocks->wall_now();
  RefreshState state;
  state.kind = RefreshState::Kind::Waiting;
  state.due = initial_expiry ? next_refresh_time(*initial_expiry, ctx.fraction, now) : now;
  bool senders_left = true;
  while (state.kind != RefreshState::Kind::Shutdown) {
    std::variant<std::tuple<boost::system::error_code, RefreshSignal>, Result<RefreshState>> next;
    if (senders_left) {
      next = co_await (signals->async_receive(kTuple) || credential_refresh_step(state, ctx));
    } else {
      next.emplace<1>(co_await credential_refresh_step(state, ctx));
    }
    if (next.index() == 0) {
      auto& [ec, signal] = std::get<0>(next);
      if (ec) {
        senders_left = false;
        continue;
      }
      switch (signal.kind) {
        case RefreshSignal::Kind::NewCredentials:
          kRefreshLog.info(
              "Received new credentials, which expire at {}, transitioning to Waiting state",
              format_rfc3339(std::chrono::floor<std::chrono::seconds>(signal.expires_at)));
          state = RefreshState{
              RefreshState::Kind::Waiting,
              next_refresh_time(signal.expires_at, ctx.fraction, ctx.clocks->wall_now()),
              {},
              {}};
          break;
        case RefreshSignal::Kind::Logout:
          kRefreshLog.info("Received logout. Transitioning to Unauthenticated state");
          state = RefreshState{RefreshState::Kind::Unauthenticated, {}, {}, {}};
          break;
        case RefreshSignal::Kind::Shutdown:
          kRefreshLog.info("Received shutdown interrupt.");
          state = RefreshState{RefreshState::Kind::Shutdown, {}, {}, {}};
          break;
      }
      continue;
    }
    auto& stepped = std::get<1>(next);
    if (stepped) {
      kRefreshLog.info("Credential refresh task state transition; From: {}; To: {}", display(state),
                       display(*stepped));
      state = std::move(*stepped);
    } else {
      kRefreshLog.error(
          "Failed to handle current credential refresh state, switching to the Unauthenticated "
          "state; State: {}; Cause: {}",
          display(state), error_with_causes(stepped.error()));
      state = RefreshState{RefreshState::Kind::Unauthenticated, {}, {}, {}};
    }
  }
  signals->close();
  co_return Status{};
}

// --- Request handling ------------------------------------------------------------------------

asio::awaitable<CredentialHandlerReply> handle_credential_daemon_request(
    const CredentialHandlerContext& ctx, CredentialDaemonClientMsg message) {
  using M = CredentialDaemonClientMsg;
  using R = CredentialDaemonServerMsg;
  kLog.info("Received {} request.", variant_name(message));
  CredentialHandlerReply out;
  switch (message.value.index()) {
    case 0: {  // CredentialStatusReq
      CredentialStatus status;
      auto guard = co_await ctx.storage->mutex.lock();
      auto loaded = co_await ctx.storage->load();
      std::optional<std::string> expiry_text;
      if (!loaded) {
        kLog.error("{}", loaded.error().message());
      } else if (*loaded) {
        if (auto* b = std::get_if<KestroIdpBrokeredStoredCredentials>(&(*loaded)->value)) {
          expiry_text = b->expires_at;
          auto tenancy = types::parse_client_id_and_tenancy(b->oauth_client_id, b->stack_domain);
          if (tenancy) {
            status.existing_tenancy = std::move(tenancy->tenancy);
          } else {
            kLog.warn("Unable to check the existing tenancy: {}", tenancy.error().message());
          }
        } else {
          expiry_text = std::get<SeparateStoredCredentials>((*loaded)->value).user_expires_at;
        }
      }
      if (expiry_text) status.token_expires_at = stored_instant(*expiry_text);
      out.reply = R{R::CredentialStatusResp{std::move(status)}};
      co_return out;
    }
    case 1: {  // TavelCommanderAccessTokenReq
      AccessToken token;
      {
        auto guard = co_await ctx.storage->mutex.lock();
        auto loaded = co_await ctx.storage->load();
        if (!loaded) {
          kLog.error("Error when decrypting the stored credentials; Cause: {}",
                     loaded.error().message());
        } else if (*loaded) {
          if (auto* b = std::get_if<KestroIdpBrokeredStoredCredentials>(&(*loaded)->value)) {
            token.access_token = b->access_token;
          } else {
            token.access_token =
                std::get<SeparateStoredCredentials>((*loaded)->value).kestro_access_token;
          }
        }
      }
      out.reply = R{R::TavelCommanderAccessTokenResp{std::move(token)}};
      co_return out;
    }
    case 2: {  // DaemonStatusReq
      auto guard = co_await ctx.storage->mutex.lock();
      std::string description = co_await ctx.storage->describe();
      out.reply = R{R::DaemonStatusResp{
          CredentialDaemonStatus{static_cast<uint32_t>(::getpid()), std::move(description)}}};
      co_return out;
    }
    case 3: {  // StoreNewSeparateCredentialsReq
      out.reply = R{R::StoreNewSeparateCredentialsResp{{std::string(kLegacyRefused)}}};
      co_return out;
    }
    case 4: {  // StoreNewKestroIdpBrokeredCredentialsReq
      auto& credentials =
          std::get<M::StoreNewKestroIdpBrokeredCredentialsReq>(message.value).credentials;
      const std::filesystem::path proxy_pipe = ctx.paths->ipc_pipe_path(kProxyDaemonPipe);
      CredentialDaemonError result;
      {
        auto guard = co_await ctx.storage->mutex.lock();
        StoredCredentials stored = to_stored(credentials);
        Status s = co_await ctx.storage->store(
            [&](std::optional<StoredCredentials>) -> std::optional<StoredCredentials> {
              return stored;
            });
        if (s) {
          auto executor = co_await asio::this_coro::executor;
          push_access_token_to_proxy(*ctx.pushes, executor, proxy_pipe, credentials.access_token,
                                     true, ctx.clocks);
        } else {
          kLog.error("{}", s.error().message());
          result.error_message =
              fmt::format("Unable to store new credentials. Cause: {}", s.error().message());
        }
      }
      const RefreshSignal signal{RefreshSignal::Kind::NewCredentials, credentials.expires_at};
      bool sent = co_await send_signal(*ctx.refresh, signal);
      if (!sent) {
        kLog.error("{}", kRefreshGone);
        out.disposition = ConnectionDisposition::StopListener;
        co_return out;
      }
      out.reply = R{R::StoreNewKestroIdpBrokeredCredentialsResp{std::move(result)}};
      co_return out;
    }
    case 5: {  // ShutdownCmd
      const RefreshSignal signal{RefreshSignal::Kind::Shutdown, {}};
      bool sent = co_await send_signal(*ctx.refresh, signal);
      (void)sent;  // a refresh task that has ended needs no telling
      out.disposition = ConnectionDisposition::StopListener;
      co_return out;
    }
    default: {  // Logout
      const std::filesystem::path proxy_pipe = ctx.paths->ipc_pipe_path(kProxyDaemonPipe);
      std::optional<std::string> clearing;
      std::optional<std::string> notification;
      {
        auto guard = co_await ctx.storage->mutex.lock();
        Status s = co_await ctx.storage->store(
            [](std::optional<StoredCredentials>) { return std::optional<StoredCredentials>{}; });
        if (!s) {
          kLog.error("{}", s.error().message());
          clearing =
              fmt::format("Unable to clear stored credentials. Cause: {}", s.error().message());
        }
      }
      auto connection = co_await connect_named_pipe(proxy_pipe, ctx.clocks);
      if (!connection) {
        kLog.info("No proxy daemon was running to notify of logout.");
      } else {
        const ProxyDaemonClientMsg logout{ProxyDaemonClientMsg::Logout{}};
        Status sent = co_await write_ipc_message(**connection, logout);
        if (!sent) {
          kLog.error("{}", sent.error().message());
          notification = fmt::format("Unable to notify the proxy daemon of logout. Cause: {}",
                                     error_with_causes(sent.error()));
        }
      }
      CredentialDaemonError result;
      if (clearing && notification) {
        result.error_message = *clearing + "; " + *notification;
      } else if (clearing) {
        result.error_message = clearing;
      } else if (notification) {
        result.error_message = notification;
      }
      const RefreshSignal signal{RefreshSignal::Kind::Logout, {}};
      bool sent = co_await send_signal(*ctx.refresh, signal);
      if (!sent) {
        kLog.error("{}", kRefreshGone);
        out.disposition = ConnectionDisposition::StopListener;
        co_return out;
      }
      out.reply = R{R::LogoutResp{std::move(result)}};
      co_return out;
    }
  }
}

// --- The daemon main -------------------------------------------------------------------------

namespace {

// Reports the start, serves the daemon's socket and waits for the first of the daemon's tasks
// to end (the refresh task is already running).
asio::awaitable<Status> run_credential_tasks(DaemonTasks& tasks,
                                             const CredentialDaemonOptions& options,
                                             std::shared_ptr<IpcListener> listener,
                                             std::shared_ptr<CredentialHandlerContext> context) {
  if (options.startup) {
    CredentialStartupStatus started{CredentialStartupStatus::Started{
        CredentialDaemonStarted{options.own_pipe.string(), static_cast<uint32_t>(::getpid())}}};
    if (!options.startup->try_send(boost::system::error_code{}, std::move(started))) {
      co_return fail(DaemonError::Internal, "Internal credential daemon communication failed.");
    }
  }
  tasks.start([](std::shared_ptr<IpcListener> listener,
                 std::shared_ptr<CredentialHandlerContext> context) -> asio::awaitable<Status> {
    // A named handler: g++ 12 destroys a prvalue argument of a coroutine twice.
    IpcLineHandler handler = [context](std::string line) -> asio::awaitable<Result<IpcLineReply>> {
      auto message = read_credential_daemon_client_msg(line);
      if (!message) {
        // Dropped without a log line, as every ended connection is: the text may quote what
        // the client sent.
        co_return fail(IpcError::Parse,
                       "Dropping client connection due to unparseable client message.");
      }
      CredentialHandlerReply handled =
          co_await handle_credential_daemon_request(*context, std::move(*message));
      IpcLineReply reply;
      reply.disposition = handled.disposition;
      if (handled.reply) reply.lines.push_back(to_json_text(*handled.reply));
      co_return reply;
    };
    Status served = co_await listener->serve(std::move(handler));
    // The name goes with the accept loop; the clients being served end with the daemon.
    listener->close();
    co_return served;
  }(std::move(listener), std::move(context)));

  static constexpr std::string_view kNames[] = {"credential refresh", "IPC listener"};
  auto any_end = [](const TaskEnd&) { return true; };
  TaskEnd end = co_await tasks.wait(any_end);
  if (end.kind != TaskEnd::Kind::Returned)
    co_return std::unexpected(task_join_error(end, kNames[end.index]));
  if (end.error) co_return std::unexpected(std::move(*end.error));
  co_return Status{};
}

}  // namespace

asio::awaitable<Status> run_credential_daemon(CredentialDaemonOptions options) {
  if (!options.clocks) options.clocks = system_clocks();
  auto storage = std::make_shared<LockedStorage>(options.storage);
  auto executor = co_await asio::this_coro::executor;
  {
    auto guard = co_await storage->mutex.lock();
    auto loaded = co_await storage->load();
    if (!loaded) co_return pass_error(loaded);
    if (*loaded) {
      kLog.info("Fetched credentials from encrypted storage.");
    } else {
      kLog.info("No credentials found in encrypted storage.");
    }
  }
  // The socket directory may not exist yet: a daemon started on its own makes it (0700).
  Status private_dir = ensure_private_directory(options.own_pipe.parent_path());
  auto bound = private_dir ? IpcListener::bind(executor, options.own_pipe, options.clocks)
                           : Result<std::unique_ptr<IpcListener>>(pass_error(private_dir));
  if (!bound) co_return pass_error(bound);
  std::shared_ptr<IpcListener> listener = std::move(*bound);

  auto pushes = std::make_shared<TaskGroup>();
  std::optional<SystemTime> initial_expiry;
  {
    auto guard = co_await storage->mutex.lock();
    auto loaded = co_await storage->load();
    std::optional<Error> cause;
    if (!loaded) {
      cause = std::move(loaded.error());
    } else if (!*loaded) {
      cause = Error("No stored credentials.");
    } else if (auto* b = std::get_if<KestroIdpBrokeredStoredCredentials>(&(*loaded)->value)) {
      auto expires = parse_rfc3339(b->expires_at);
      if (!expires) {
        cause = std::move(expires.error());
      } else {
        auto token =
            controlplane::KestroIdpAccessToken::parse(b->access_token, options.clocks->wall_now());
        if (!token) {
          cause = Error::with_context("Failed to parse the stored Kestro access token",
                                      std::move(token.error()));
        } else {
          if (options.clocks->wall_now() < *expires) {
            push_access_token_to_proxy(*pushes, executor,
                                       options.paths->ipc_pipe_path(kProxyDaemonPipe),
                                       b->access_token, false, options.clocks);
          }
          initial_expiry = *expires;
        }
      }
    } else {
      cause = Error(
          "The stored credentials were for a legacy authentication method. Please login again.");
    }
    if (cause) {
      kLog.error("An access token could not be loaded from the credential storage; Cause: {}",
                 error_with_causes(*cause));
    }
  }

  auto refresh = std::make_shared<RefreshChannel>(executor, 1);
  DaemonTasks tasks(executor);
  RefreshContext refresh_context{
      options.paths, storage, options.refresher, options.refresh_fraction, options.clocks, pushes};
  tasks.start(credential_refresh_task(refresh_context, refresh, initial_expiry));
  auto context = std::make_shared<CredentialHandlerContext>(
      CredentialHandlerContext{storage, options.paths, refresh, options.clocks, pushes});
  Status ran = co_await run_credential_tasks(tasks, options, listener, context);
  // What still runs (the refresh task after the listener's end, or the other way round) stops.
  bool stopped = co_await tasks.stop(*options.clocks, kDaemonStopLimit);
  (void)stopped;  // logged by the stop
  // A push still under way is let finish (its connect has a deadline of its own); one still
  // running after the limit is cut.
  const bool pushed = co_await with_timeout(*options.clocks, kDaemonDrainLimit, pushes->wait());
  if (!pushed) {
    kLog.warn("{} token pushes to the proxy daemon were cut as the daemon ended.", pushes->size());
    pushes->cancel(asio::cancellation_type::terminal);
  }
  co_await end_ipc_sessions(*listener, *options.clocks);
  co_return ran;
}

}  // namespace kestro::desktop
