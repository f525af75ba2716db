#pragma once
// The `login` and `logout` sub-commands' logic.
//
// `validate_login_settings` checks the merged tenant settings (login client id and stack domain
// after every configuration layer) and builds the `LoginContext`; `login_command` makes sure the
// credential daemon runs, handles a change of tenant (asking first, signing the old tenant out and
// restarting the proxy daemon in a task limited to 10 s), runs the browser login of
// lib/openid_client, checks the tokens and hands them to the credential daemon. `logout_command`
// asks the running credential daemon to forget the credentials.
//
// Starting the daemons is behind `DaemonLaunching` (the start-up handshake of the daemon
// processes); the IPC requests are the real ones.

#include <cstdio>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "base/clock.hpp"
#include "base/error.hpp"
#include "desktop/common/cli_args.hpp"
#include "desktop/common/config.hpp"
#include "desktop/common/paths.hpp"
#include "desktop/common/shell.hpp"
#include "desktop/common/subcommand.hpp"
#include "http/client.hpp"
#include "types/client_id.hpp"
#include "types/tenancy.hpp"

namespace kestro::desktop {

inline constexpr Duration kProxyRestartLimit = Duration::from_secs(10);
inline constexpr Duration kResultPollInterval = Duration::from_millis(500);

struct LoginContext {
  types::ClientId client_id;
  types::Tenancy tenancy;
  std::shared_ptr<const BrowserOpening> browser;
  std::shared_ptr<const DesktopPaths> paths;
  bool no_browser = false;
};

// Steps after the layers are merged: the client id is required, the stack domain defaults to
// `kDefaultStackDomain` (the default of the configuration's resolution), and only user
// identities (OIDC or SAML) may log in.
Result<LoginContext> validate_login_settings(const std::optional<std::string>& login_client_id,
                                             const std::optional<std::string>& stack_domain,
                                             std::shared_ptr<const DesktopPaths> paths,
                                             bool no_browser,
                                             std::shared_ptr<const BrowserOpening> browser);

// The preparation of `login`: a command-line layer of the two options, the layered configuration
// loaded with it (so the managed settings override both options), then
// `validate_login_settings` on the merged tenant group.
boost::asio::awaitable<Result<LoginContext>> validate_login_args(
    LoginArgs args, std::shared_ptr<const DesktopPaths> paths, EnvSnapshot env,
    std::shared_ptr<const BrowserOpening> browser = nullptr);

// Starting the daemon processes (the start-up handshake with detached children).
class DaemonLaunching {
 public:
  virtual ~DaemonLaunching() = default;
  // The procedure the `start` sub-command uses; it prints its own messages on `out`.
  virtual boost::asio::awaitable<Status> ensure_credential_daemon(
      const std::filesystem::path& executable, const DesktopPaths& paths, OutputWriting& out) = 0;
  virtual boost::asio::awaitable<Status> ensure_proxy_daemon(
      const std::filesystem::path& executable, uint16_t port, const DesktopPaths& paths) = 0;
};

struct LoginEnvironment {
  std::shared_ptr<const Clocks> clocks = system_clocks();
  std::shared_ptr<DaemonLaunching> daemons;
  // The issuer of a tenancy: `Tenancy::id_url` unless a test points it at a stub.
  std::function<std::string(const types::Tenancy&)> issuer_for;
  // Trust anchors and clocks of the login's HTTP client (tests).
  http::ClientSettings http_settings;
  std::FILE* input = stdin;
  // The running executable; "/proc/self/exe" unless set.
  std::function<Result<std::filesystem::path>()> executable_path;
};

// `DaemonLaunching` over `ensure_credential_daemon` and `ensure_proxy_daemon` of the start-up
// handshake; the proxy's messages go to standard output.
std::shared_ptr<DaemonLaunching> startup_daemon_launching(std::shared_ptr<const Clocks> clocks);

boost::asio::awaitable<Status> login_command(LoginContext context, OutputWriting& out,
                                             LoginEnvironment environment);

// The `login` sub-command object: prepared with `validate_login_args`, run with the start-up
// handshake's launcher and the process's clocks.
boost::asio::awaitable<Result<std::unique_ptr<Subcommand>>> make_login_command(
    LoginArgs args, std::shared_ptr<const DesktopPaths> paths, const EnvSnapshot& env);

boost::asio::awaitable<Status> logout_command(std::shared_ptr<const DesktopPaths> paths,
                                              OutputWriting& out,
                                              std::shared_ptr<const Clocks> clocks);

// `now` + `expires_in` seconds, or an error when the instant cannot be represented.
Result<SystemTime> expires_at_from(SystemTime now, uint64_t expires_in);

}  // namespace kestro::desktop
