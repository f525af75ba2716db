#pragma once
// The credential daemon: keeps the user's one credential set in its `CredentialStorage`, answers
// requests on its socket, keeps the access token fresh with the "credential refresh" task and
// hands every usable access token to the proxy daemon.
//
// Log targets: "kestro_desktop::credential_daemon" (start-up and requests),
// "kestro_desktop::credential_refresh" (the refresh task), "kestro_desktop::ipc_tasks" (token
// pushes).

#include <boost/asio/awaitable.hpp>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "base/async_mutex.hpp"
#include "base/clock.hpp"
#include "base/duration.hpp"
#include "base/error.hpp"
#include "base/task_group.hpp"
#include "desktop/store/credential_storage.hpp"
#include "desktop/daemons/daemon_support.hpp"
#include "desktop/ipc/ipc.hpp"
#include "desktop/ipc/ipc_messages.hpp"
#include "base/runtime.hpp"
#include "desktop/common/paths.hpp"

namespace kestro::desktop {

// The storage behind the one lock that the request handlers and the refresh task share.
// The store's calls block (the file, the key store's bus): `load` and `store` run them on the
// blocking pool.
struct LockedStorage {
  explicit LockedStorage(std::shared_ptr<CredentialStorage> s) : storage(std::move(s)) {}
  AsyncMutex mutex;
  std::shared_ptr<CredentialStorage> storage;

  // The blocking calls capture plain pointers, as the program's other blocking calls do: the
  // store and the update outlive the wait.
  boost::asio::awaitable<Result<std::optional<StoredCredentials>>> load() const {
    CredentialStorage* s = storage.get();
    co_return co_await spawn_blocking([s] { return s->load(); });
  }
  // The description may ask the key store's bus.
  boost::asio::awaitable<std::string> describe() const {
    CredentialStorage* s = storage.get();
    co_return co_await spawn_blocking([s] { return s->fmt(); });
  }
  boost::asio::awaitable<Status> store(CredentialUpdate update) const {
    CredentialStorage* s = storage.get();
    const CredentialUpdate* u = &update;
    co_return co_await spawn_blocking([s, u] { return s->store(*u); });
  }
};

// The refresh task's commands.
struct RefreshSignal {
  enum class Kind : uint8_t { NewCredentials, Logout, Shutdown };
  Kind kind = Kind::Shutdown;
  SystemTime expires_at{};  // NewCredentials: the new access token's expiry
};
using RefreshChannel = TaskChannel<RefreshSignal>;

// The OpenID refresh-token grant that the refresh task spends the stored refresh token on (the
// login's OpenID client provides it).
struct OpenIdClientSettings {
  std::string issuer_url;
  std::string oauth_client_id;
  std::optional<std::string> extra;  // left absent by the refresh task
  std::string user_agent;
};
struct RefreshedTokens {
  std::string access_token;
  std::optional<std::string> refresh_token;
  std::optional<Duration> lifetime;  // of the new access token
};
class OpenIdTokenRefreshing {
 public:
  virtual ~OpenIdTokenRefreshing() = default;
  virtual boost::asio::awaitable<Result<RefreshedTokens>> refresh_openid_tokens(
      const OpenIdClientSettings& settings, const std::string& refresh_token) = 0;
};

// The refresh task's state; its display text is the variant name alone.
struct RefreshState {
  enum class Kind : uint8_t { Waiting, NeedsRefresh, Unauthenticated, Shutdown };
  Kind kind = Kind::Unauthenticated;
  SystemTime due{};               // Waiting
  OpenIdClientSettings settings;  // NeedsRefresh
  std::string refresh_token;      // NeedsRefresh (a secret)
};
std::string_view display(const RefreshState& state);

// The earlier of now + trunc(f x remaining seconds) and expiry - 600 s; now once expired.
SystemTime next_refresh_time(SystemTime expires_at, double fraction, SystemTime now);

struct RefreshContext {
  std::shared_ptr<const DesktopPaths> paths;
  std::shared_ptr<LockedStorage> storage;
  std::shared_ptr<OpenIdTokenRefreshing> refresher;  // none: every refresh fails
  double fraction = 0.8;
  std::shared_ptr<const Clocks> clocks;
  std::shared_ptr<TaskGroup> pushes;  // the token pushes to the proxy daemon
};

// One step of the state machine: the next state, or the error that sends it to Unauthenticated.
boost::asio::awaitable<Result<RefreshState>> credential_refresh_step(RefreshState state,
                                                                     const RefreshContext& context);

// The "credential refresh" task: ends after a Shutdown signal.
boost::asio::awaitable<Status> credential_refresh_task(RefreshContext context,
                                                       std::shared_ptr<RefreshChannel> signals,
                                                       std::optional<SystemTime> initial_expiry);

// Sends `NewTavelCommanderAccessToken` to the proxy daemon as a task of `pushes`, which the
// daemon drains at its end; with `report_errors` a failure is logged as "Unable to push new
// access token to the proxy daemon; Cause: " and the failure's outer message.
void push_access_token_to_proxy(TaskGroup& pushes, const boost::asio::any_io_executor& executor,
                                std::filesystem::path proxy_pipe, std::string access_token,
                                bool report_errors, std::shared_ptr<const Clocks> clocks);

using CredentialStartupSender = TaskChannel<CredentialStartupStatus>;

struct CredentialDaemonOptions {
  std::shared_ptr<CredentialStorage> storage;
  std::shared_ptr<const DesktopPaths> paths;
  std::filesystem::path own_pipe;
  double refresh_fraction = 0.8;
  std::shared_ptr<CredentialStartupSender> startup;  // receives Started
  std::shared_ptr<OpenIdTokenRefreshing> refresher;
  std::shared_ptr<const Clocks> clocks;
};

// The daemon main: runs until a shutdown request or the end of one of its two tasks.
boost::asio::awaitable<Status> run_credential_daemon(CredentialDaemonOptions options);

// The request handler's shared context.
struct CredentialHandlerContext {
  std::shared_ptr<LockedStorage> storage;
  std::shared_ptr<const DesktopPaths> paths;
  std::shared_ptr<RefreshChannel> refresh;
  std::shared_ptr<const Clocks> clocks;
  std::shared_ptr<TaskGroup> pushes;  // the token pushes to the proxy daemon
};

struct CredentialHandlerReply {
  std::optional<CredentialDaemonServerMsg> reply;
  ConnectionDisposition disposition = ConnectionDisposition::KeepOpen;
};

boost::asio::awaitable<CredentialHandlerReply> handle_credential_daemon_request(
    const CredentialHandlerContext& context, CredentialDaemonClientMsg message);

}  // namespace kestro::desktop
