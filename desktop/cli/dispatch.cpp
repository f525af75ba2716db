#include "desktop/cli/dispatch.hpp"

#include "desktop/cli/commands.hpp"
#include "desktop/daemons/daemon_startup.hpp"
#include "desktop/login/login.hpp"
#include "types/overloaded.hpp"

namespace kestro::desktop {

namespace {

// `logout`: nothing to prepare; the run asks the credential daemon to forget the credentials.
class LogoutSubcommand final : public Subcommand {
 public:
  explicit LogoutSubcommand(std::shared_ptr<const DesktopPaths> paths) : paths_(std::move(paths)) {}
  boost::asio::awaitable<Status> run(OutputWriting& out) const override {
    Status done = co_await logout_command(paths_, out, system_clocks());
    co_return done;
  }

 private:
  std::shared_ptr<const DesktopPaths> paths_;
};

}  // namespace

boost::asio::awaitable<Result<std::unique_ptr<Subcommand>>> dispatch_subcommand(
    const DesktopCommand& command, std::shared_ptr<const DesktopPaths> paths,
    const EnvSnapshot& env) {
  auto beta_command = [&](const BetaArgs& beta) -> std::unique_ptr<Subcommand> {
    if (const auto* config = std::get_if<ConfigArgs>(&beta.command)) {
      if (const auto* get = std::get_if<ConfigGetArgs>(&config->command)) {
        return make_config_get_command(*get, paths, env);
      }
      return make_config_set_command(std::get<ConfigSetArgs>(config->command), paths);
    }
    if (const auto* e = std::get_if<EnvArgs>(&beta.command))
      return make_env_command(*e, paths, env);
    if (std::holds_alternative<ShellArgs>(beta.command)) return make_shell_command(paths, env);
    const auto& tool = std::get<ToolArgs>(beta.command);
    return make_tool_aws_command(std::get<ToolAwsArgs>(tool.command), paths);
  };
  if (const auto* login = std::get_if<LoginArgs>(&command)) {
    LoginArgs args = *login;
    auto built = co_await make_login_command(std::move(args), paths, env);
    co_return built;
  }
  if (const auto* ca = std::get_if<GetTenantCaCertArgs>(&command)) {
    co_return co_await make_get_tenant_ca_cert_command(*ca, paths, env);
  }
  using Built = Result<std::unique_ptr<Subcommand>>;
  auto built = std::visit<Built>(
      types::Overloaded{
          [](const LoginArgs&) -> Built { kestro::fatal("login is built above"); },
          [&](const Logout&) -> Built {
            return std::unique_ptr<Subcommand>(std::make_unique<LogoutSubcommand>(paths));
          },
          [&](const StartArgs& a) -> Built { return make_start_command(a, paths, env); },
          [&](const StatusArgs& a) -> Built { return make_status_command(a, paths); },
          [&](const StopArgs& a) -> Built { return make_stop_command(a, paths); },
          [](const GetTenantCaCertArgs&) -> Built {
            kestro::fatal("get-tenant-ca-cert is built above");
          },
          [&](const PristineArgs&) -> Built {
            return make_pristine_command(paths, credential_storage_for(*paths));
          },
          [&](const BetaArgs& beta) -> Built { return beta_command(beta); },
          [&](const StartCredentialDaemonArgs& a) -> Built {
            return make_start_credential_daemon_command(a, paths, env);
          },
          [&](const StartProxyArgs& a) -> Built { return make_start_proxy_command(a, paths, env); },
      },
      command);
  co_return std::move(built);
}

}  // namespace kestro::desktop
