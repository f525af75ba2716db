#include "desktop/login/login.hpp"

#include <unistd.h>

#include <chrono>
#include <limits>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "base/executors.hpp"
#include "base/runtime.hpp"
#include "base/task_group.hpp"
#include "base/timeout.hpp"
#include "desktop/common/credential_records.hpp"
#include "desktop/daemons/daemon_startup.hpp"
#include "desktop/ipc/ipc_client.hpp"
#include "desktop/ipc/ipc_messages.hpp"
#include "openid_client/exchange.hpp"
#include "types/user_agent.hpp"

namespace kestro::desktop {

namespace asio = boost::asio;
namespace oc = kestro::openid_client;

using ClientMsg = CredentialDaemonClientMsg;
using ServerMsg = CredentialDaemonServerMsg;

namespace {

// The restart's outcome travels as a pointer: a default-made Status inside the channel trips a
// false maybe-uninitialized warning of g++ 12 under the sanitizers.
using RestartChannel = asio::experimental::concurrent_channel<void(boost::system::error_code,
                                                                   std::shared_ptr<Status>)>;

Result<std::filesystem::path> running_executable() {
  std::error_code ec;
  auto path = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) {
    return std::unexpected(
        Error::with_context("Unable to determine the jxd executable path", Error(ec.message())));
  }
  return path;
}

asio::awaitable<Status> write(OutputWriting& out, std::string_view text) {
  Status written = out.write(text);
  if (written) written = out.flush();
  co_return written;
}

// ensure_proxy_daemon every second until it succeeds, within 10 s of the start.
asio::awaitable<Status> restart_proxy_daemon(std::filesystem::path executable,
                                             std::shared_ptr<const DesktopPaths> paths,
                                             uint16_t port,
                                             std::shared_ptr<DaemonLaunching> daemons,
                                             std::shared_ptr<const Clocks> clocks) {
  auto attempts = [](std::filesystem::path executable, std::shared_ptr<const DesktopPaths> paths,
                     uint16_t port, std::shared_ptr<DaemonLaunching> daemons,
                     std::shared_ptr<const Clocks> clocks) -> asio::awaitable<void> {
    for (;;) {
      bool slept = co_await clocks->sleep_for(Duration::from_secs(1));
      if (!slept) co_return;
      Status started = co_await daemons->ensure_proxy_daemon(executable, port, *paths);
      if (started) co_return;
    }
  };
  const bool done = co_await with_timeout(*clocks, kProxyRestartLimit,
                                          attempts(executable, paths, port, daemons, clocks));
  if (!done) {
    co_return std::unexpected(
        Error::with_context("Unable to restart the proxy", Error("Proxy startup took too long")));
  }
  co_return Status{};
}

asio::awaitable<void> restart_task(std::filesystem::path executable,
                                   std::shared_ptr<const DesktopPaths> paths, uint16_t port,
                                   std::shared_ptr<DaemonLaunching> daemons,
                                   std::shared_ptr<const Clocks> clocks,
                                   std::shared_ptr<RestartChannel> channel) {
  Status status;
  try {
    status = co_await restart_proxy_daemon(std::move(executable), std::move(paths), port,
                                           std::move(daemons), std::move(clocks));
  } catch (...) {
    status = std::unexpected(Error("The proxy restart task failed"));
  }
  auto [sent] = co_await channel->async_send(boost::system::error_code{},
                                             std::make_shared<Status>(std::move(status)),
                                             asio::as_tuple(asio::use_awaitable));
  (void)sent;
}

// Tenant change: nothing (go on without a restart), a restart channel, or the login ends
// (cancelled: the returned bool is false).
struct TenantChange {
  bool go_on = true;
  std::shared_ptr<RestartChannel> restart;
};

asio::awaitable<Result<TenantChange>> change_tenant(const LoginContext& context, OutputWriting& out,
                                                    const LoginEnvironment& env,
                                                    const std::optional<types::Tenancy>& existing,
                                                    IpcConnection& credential_daemon,
                                                    const std::filesystem::path& proxy_pipe,
                                                    const std::filesystem::path& executable,
                                                    TaskGroup& restarts) {
  TenantChange change;
  if (!existing || (existing->tenant == context.tenancy.tenant &&
                    existing->stack_domain == context.tenancy.stack_domain)) {
    co_return change;
  }
  auto proxy = co_await connect_named_pipe(proxy_pipe, env.clocks);
  if (!proxy) co_return change;  // no proxy daemon: nothing to sign out or restart

  Status written = co_await write(
      out, fmt::format("You are changing tenants from:\nCurrent: {} @ {}\n    New: {} @ {}\n\n"
                       "This will log you out and restart the proxy.\n",
                       existing->tenant, existing->stack_domain, context.tenancy.tenant,
                       context.tenancy.stack_domain));
  if (!written) co_return pass_error(written);
  auto yes = confirm(out, "Continue?", env.input);
  if (!yes) co_return pass_error(yes);
  if (!*yes) {
    written = co_await write(out, "Login cancelled\n");
    if (!written) co_return pass_error(written);
    change.go_on = false;
    co_return change;
  }

  const ClientMsg logout{ClientMsg::Logout{}};
  auto logged_out = co_await request(credential_daemon, logout);
  Status logout_status;
  if (!logged_out) {
    logout_status = pass_error(logged_out);
  } else if (const auto* resp = std::get_if<ServerMsg::LogoutResp>(&logged_out->value)) {
    if (resp->result.error_message) logout_status = fail(*resp->result.error_message);
  } else {
    logout_status =
        fail("Wrong message type received from the credential daemon in response to a Logout");
  }
  if (!logout_status) {
    co_return std::unexpected(Error::with_context("Unable to log out of the previous tenant",
                                                  std::move(logout_status.error())));
  }

  const ProxyDaemonClientMsg status_request{ProxyDaemonClientMsg::DaemonStatusReq{}};
  auto proxy_status = co_await request(**proxy, status_request);
  const ProxyDaemonClientMsg shutdown{ProxyDaemonClientMsg::ShutdownCmd{}};
  Status shut = co_await write_ipc_message(**proxy, shutdown);
  if (!shut) {
    co_return std::unexpected(
        Error::with_context("Unable to shut down the proxy daemon", std::move(shut.error())));
  }
  const ProxyDaemonStatus* status = nullptr;
  if (proxy_status) {
    status = &std::get<ProxyDaemonServerMsg::DaemonStatusResp>(proxy_status->value).status;
  }
  if (status && !status->listening_ports.empty() && env.daemons) {
    change.restart = std::make_shared<RestartChannel>(co_await asio::this_coro::executor, 1);
    auto executor = co_await asio::this_coro::executor;
    restarts.spawn(executor,
                   restart_task(executable, context.paths, status->listening_ports.front().port,
                                env.daemons, env.clocks, change.restart));
  } else {
    written = co_await write(out,
                             "[WARNING] Unable to restart the proxy. Try starting the proxy "
                             "manually.\n");
    if (!written) co_return pass_error(written);
  }
  co_return change;
}

asio::awaitable<Result<oc::OpenIdTokens>> browser_login(const LoginContext& context,
                                                        OutputWriting& out,
                                                        const LoginEnvironment& env) {
  oc::OpenIdAuthCodeExchange::StartOptions options;
  options.issuer_url = env.issuer_for ? env.issuer_for(context.tenancy) : context.tenancy.id_url();
  options.client_id = context.client_id.to_string();
  auto user_agent = co_await types::get_user_agent();
  options.user_agent = std::move(user_agent.value);
  options.http_settings = env.http_settings;
  options.clocks = env.clocks;
  auto executor = co_await asio::this_coro::executor;
  auto started =
      co_await oc::OpenIdAuthCodeExchange::start(io_executor_of(executor), std::move(options));
  if (!started) co_return pass_error(started);
  auto exchange = started->exchange;

  Status written =
      co_await write(out, fmt::format("Browse to: {}\n\n", exchange->authorization_url()));
  if (!written) co_return pass_error(written);
  if (!context.no_browser) {
    static const XdgOpenBrowser kDefaultBrowser;
    const BrowserOpening& opener = context.browser ? *context.browser : kDefaultBrowser;
    // On the blocking pool: the opener may wait a moment for xdg-open to fail, and this task's
    // thread may be the one that answers the browser's callback meanwhile.
    const std::string url = exchange->authorization_url();
    written = co_await spawn_blocking(
        [&opener, &out, &url] { return open_browser_or_explain(false, opener, out, url); });
    if (written) written = out.flush();
    if (!written) co_return pass_error(written);
  }
  for (;;) {
    bool slept = co_await env.clocks->sleep_for(kResultPollInterval);
    if (!slept) co_return std::unexpected(Error("The login was interrupted"));
    auto outcome = exchange->result();
    if (!outcome) continue;
    if (!outcome->has_value()) {
      // The error's text is the message: it is shown once, with no copy of it as a cause.
      co_return std::unexpected(Error("The login failed: " + format_error_chain(outcome->error())));
    }
    co_return **outcome;
  }
}

}  // namespace

Result<SystemTime> expires_at_from(SystemTime now, uint64_t expires_in) {
  using std::chrono::milliseconds;
  constexpr uint64_t kMaxSeconds =
      static_cast<uint64_t>(std::numeric_limits<int64_t>::max()) / 1000;
  const auto now_ns = now.time_since_epoch().count();
  const auto limit = std::chrono::duration_cast<std::chrono::seconds>(SystemTime::duration::max() -
                                                                      now.time_since_epoch())
                         .count();
  if (expires_in > kMaxSeconds || now_ns < 0 || expires_in > static_cast<uint64_t>(limit)) {
    return fail("The token expiration returned by your Kestro tenant is out of range.");
  }
  return now + std::chrono::seconds(static_cast<int64_t>(expires_in));
}

Result<LoginContext> validate_login_settings(const std::optional<std::string>& login_client_id,
                                             const std::optional<std::string>& stack_domain,
                                             std::shared_ptr<const DesktopPaths> paths,
                                             bool no_browser,
                                             std::shared_ptr<const BrowserOpening> browser) {
  if (!login_client_id) {
    return fail(
        "You need to specify a login client ID. This will be provided by your Kestro admin.");
  }
  const std::string domain = stack_domain.value_or(std::string(kDefaultStackDomain));
  auto parsed = types::parse_client_id_and_tenancy(*login_client_id, domain);
  if (!parsed) return pass_error(parsed);
  const auto kind = parsed->client_id.identity().kind;
  if (kind != types::ClientIdentity::Kind::UserOidc &&
      kind != types::ClientIdentity::Kind::UserSaml) {
    return fail(
        "You specified a client workload that is unsuitable for login. Consult with your Kestro "
        "admin for the appropriate user access client ID they intend you to use.");
  }
  return LoginContext{std::move(parsed->client_id), std::move(parsed->tenancy), std::move(browser),
                      std::move(paths), no_browser};
}

asio::awaitable<Result<LoginContext>> validate_login_args(
    LoginArgs args, std::shared_ptr<const DesktopPaths> paths, EnvSnapshot env,
    std::shared_ptr<const BrowserOpening> browser) {
  DesktopConfigLayer cli;
  cli.tenant = DesktopTenantConfig{};
  cli.tenant->login_client_id = std::move(args.client_id);
  cli.tenant->stack_domain = std::move(args.stack_domain);
  SettingsFilePaths files = settings_file_paths(*paths);
  std::optional<DesktopConfigLayer> cli_layer(std::move(cli));
  Result<DesktopConfigLayer> merged = co_await load_desktop_config(files, env, cli_layer);
  if (!merged) co_return pass_error(merged);
  const DesktopTenantConfig tenant = merged->tenant.value_or(DesktopTenantConfig{});
  co_return validate_login_settings(tenant.login_client_id, tenant.stack_domain, std::move(paths),
                                    args.no_browser, std::move(browser));
}

namespace {

class StartupDaemonLaunching final : public DaemonLaunching {
 public:
  explicit StartupDaemonLaunching(std::shared_ptr<const Clocks> clocks)
      : clocks_(std::move(clocks)) {}

  asio::awaitable<Status> ensure_credential_daemon(const std::filesystem::path& executable,
                                                   const DesktopPaths& paths,
                                                   OutputWriting& out) override {
    StartupContext context{std::make_shared<const DesktopPaths>(paths), executable, clocks_};
    Status ensured = co_await desktop::ensure_credential_daemon(context, out);
    co_return ensured;
  }

  asio::awaitable<Status> ensure_proxy_daemon(const std::filesystem::path& executable,
                                              uint16_t port, const DesktopPaths& paths) override {
    StartupContext context{std::make_shared<const DesktopPaths>(paths), executable, clocks_};
    StdoutOutput out;
    Status ensured = co_await desktop::ensure_proxy_daemon(context, port, out);
    if (ensured) ensured = out.flush();
    co_return ensured;
  }

 private:
  std::shared_ptr<const Clocks> clocks_;
};

class LoginSubcommand final : public Subcommand {
 public:
  explicit LoginSubcommand(LoginContext context) : context_(std::move(context)) {}

  asio::awaitable<Status> run(OutputWriting& out) const override {
    LoginEnvironment env;
    env.clocks = system_clocks();
    env.daemons = startup_daemon_launching(env.clocks);
    LoginContext context = context_;
    Status done = co_await login_command(std::move(context), out, std::move(env));
    co_return done;
  }

 private:
  LoginContext context_;
};

}  // namespace

std::shared_ptr<DaemonLaunching> startup_daemon_launching(std::shared_ptr<const Clocks> clocks) {
  return std::make_shared<StartupDaemonLaunching>(std::move(clocks));
}

asio::awaitable<Result<std::unique_ptr<Subcommand>>> make_login_command(
    LoginArgs args, std::shared_ptr<const DesktopPaths> paths, const EnvSnapshot& env) {
  EnvSnapshot snapshot = env;
  auto context =
      co_await validate_login_args(std::move(args), std::move(paths), std::move(snapshot));
  if (!context) co_return pass_error(context);
  co_return std::unique_ptr<Subcommand>(std::make_unique<LoginSubcommand>(std::move(*context)));
}

namespace {

// The login after the argument checks; the proxy's restart, when the tenant changes, runs in
// `tasks` beside the browser login.
asio::awaitable<Status> login_steps(LoginContext context, OutputWriting& out, LoginEnvironment env,
                                    TaskGroup& tasks) {
  auto executable = env.executable_path ? env.executable_path() : running_executable();
  if (!executable) co_return pass_error(executable);

  Status ensured = fail("Starting daemons is not available in this build");
  if (env.daemons) {
    ensured = co_await env.daemons->ensure_credential_daemon(*executable, *context.paths, out);
  }
  if (!ensured) {
    co_return std::unexpected(Error::with_context(
        "Unable to start the credential daemon, which is necessary to store the credential.",
        std::move(ensured.error())));
  }

  const auto credential_pipe = context.paths->ipc_pipe_path(kCredentialDaemonPipe);
  auto connection = co_await connect_named_pipe(credential_pipe, env.clocks);
  if (!connection) co_return pass_error(connection);
  const ClientMsg status_request{ClientMsg::CredentialStatusReq{}};
  auto status = co_await request(**connection, status_request);
  if (!status) co_return pass_error(status);
  const auto* status_resp = std::get_if<ServerMsg::CredentialStatusResp>(&status->value);
  if (!status_resp) {
    co_return fail(
        "Wrong message type received from the credential daemon in response to a "
        "CredentialStatusReq");
  }
  const auto proxy_pipe = context.paths->ipc_pipe_path(kProxyDaemonPipe);

  auto change = co_await change_tenant(context, out, env, status_resp->status.existing_tenancy,
                                       **connection, proxy_pipe, *executable, tasks);
  if (!change) co_return pass_error(change);
  if (!change->go_on) co_return Status{};
  connection->reset();

  auto tokens = co_await browser_login(context, out, env);
  if (!tokens) co_return pass_error(tokens);

  Status written = co_await write(out, "Successfully authenticated to your tenant.\n");
  if (!written) co_return written;
  if (!tokens->refresh_token) co_return fail("Your Kestro tenant did not return a refresh token.");
  if (!tokens->expires_in) co_return fail("Your Kestro tenant did not return a token expiration.");
  auto expires_at = expires_at_from(env.clocks->wall_now(), *tokens->expires_in);
  if (!expires_at) co_return pass_error(expires_at);

  const ClientMsg store{
      ClientMsg::StoreNewKestroIdpBrokeredCredentialsReq{KestroIdpBrokeredCredentials{
          context.client_id.to_string(), context.tenancy.stack_domain,
          std::move(tokens->access_token), *expires_at, std::move(*tokens->refresh_token)}}};
  Status stored;
  auto store_connection = co_await connect_named_pipe(credential_pipe, env.clocks);
  if (!store_connection) {
    stored = pass_error(store_connection);
  } else {
    auto reply = co_await request(**store_connection, store);
    if (!reply) {
      stored = pass_error(reply);
    } else if (const auto* resp = std::get_if<ServerMsg::StoreNewKestroIdpBrokeredCredentialsResp>(
                   &reply->value)) {
      if (resp->result.error_message) stored = fail(*resp->result.error_message);
    } else {
      stored = fail(
          "Wrong message type received from the credential daemon in response to a "
          "StoreNewKestroIdpBrokeredCredentialsReq");
    }
  }
  if (!stored) {
    co_return std::unexpected(Error::with_context(
        "Your credentials could not be stored. Run `jxd status` to determine whether the system "
        "is running correctly.",
        std::move(stored.error())));
  }

  if (change->restart) {
    auto [ec, restarted] =
        co_await change->restart->async_receive(asio::as_tuple(asio::use_awaitable));
    if (ec || !restarted) co_return fail("The proxy restart task ended without a result");
    if (!*restarted) {
      co_return std::unexpected(
          Error::with_context("Unable to restart proxy", std::move(restarted->error())));
    }
  }
  Status done = co_await write(out, "Login successful.\n");
  co_return done;
}

}  // namespace

asio::awaitable<Status> login_command(LoginContext context, OutputWriting& out,
                                      LoginEnvironment env) {
  TaskGroup tasks;
  Status done = co_await login_steps(std::move(context), out, std::move(env), tasks);
  // The login is over: a restart whose outcome was not read (the login failed first) ends with
  // it.
  tasks.cancel(asio::cancellation_type::terminal);
  co_await tasks.wait();
  co_return done;
}

asio::awaitable<Status> logout_command(std::shared_ptr<const DesktopPaths> paths,
                                       OutputWriting& out, std::shared_ptr<const Clocks> clocks) {
  const auto pipe = paths->ipc_pipe_path(kCredentialDaemonPipe);
  auto connection = co_await connect_named_pipe(pipe, clocks);
  if (!connection) co_return pass_error(connection);
  const ClientMsg logout{ClientMsg::Logout{}};
  auto reply = co_await request(**connection, logout);
  if (!reply) co_return pass_error(reply);
  const auto* resp = std::get_if<ServerMsg::LogoutResp>(&reply->value);
  if (!resp) {
    co_return fail(
        "Wrong message type received from the credential daemon in response to a Logout");
  }
  if (resp->result.error_message) co_return fail(*resp->result.error_message);
  Status done = co_await write(out, "You have been logged out.\n");
  co_return done;
}

}  // namespace kestro::desktop
