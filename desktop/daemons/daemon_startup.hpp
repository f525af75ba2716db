#pragma once
// Making sure the daemons run: the command line asks a running daemon for its status, tells an
// incompatible one to shut down, and otherwise starts a new one as a detached child of this
// executable, which reports its start-up over a one-time reply socket.
//
// Children are detached by a double fork with `setsid`: the daemon is no child of the command
// line, heads its own session (no controlling terminal, so the terminal's signals never reach
// it), has its standard streams on /dev/null and no other inherited descriptor; a failed exec is
// reported back through a close-on-exec pipe.
//
// Log targets: "jxd::daemon_startup" (parent), "kestro_desktop::exec" (the child's reporter).

#include <boost/asio/awaitable.hpp>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "base/clock.hpp"
#include "base/duration.hpp"
#include "base/error.hpp"
#include "desktop/daemons/credential_daemon.hpp"
#include "desktop/store/credential_storage.hpp"
#include "desktop/daemons/daemon_support.hpp"
#include "desktop/ipc/ipc.hpp"
#include "desktop/ipc/ipc_messages.hpp"
#include "desktop/common/paths.hpp"
#include "desktop/daemons/proxy_daemon.hpp"
#include "desktop/common/subcommand.hpp"

namespace kestro::desktop {

enum class StartupError { Spawn = 1, Executable, Timeout, Reported, Incompatible, Setup, Stopping };
constexpr std::string_view error_domain(StartupError) { return "daemon_startup"; }

inline constexpr Duration kCredentialDaemonReportLimit = Duration::from_secs(15);
inline constexpr Duration kProxyDaemonReportLimit = Duration::from_secs(5);
// How long a start waits for a daemon that is shutting down (the proxy daemon ends its
// connections and flushes its events first), and how often it looks.
inline constexpr Duration kStoppingDaemonLimit = Duration::from_secs(30);
inline constexpr Duration kStoppingDaemonPoll = Duration::from_millis(50);

// Starts `program` with `args` as a detached daemon (see above). Fails with the reason the
// program could not be started (fork or exec).
Status spawn_detached(const std::filesystem::path& program, const std::vector<std::string>& args);

// The running executable (/proc/self/exe), or "Unable to determine the jxd executable path".
Result<std::filesystem::path> current_executable();

// Binds a socket of the per-user directory, making the directory safe first.
Result<std::unique_ptr<IpcListener>> bind_private(const boost::asio::any_io_executor& executor,
                                                  const std::filesystem::path& path);

struct StartupContext {
  std::shared_ptr<const DesktopPaths> paths;
  std::filesystem::path executable;
  std::shared_ptr<const Clocks> clocks;
  Duration credential_limit = kCredentialDaemonReportLimit;
  Duration proxy_limit = kProxyDaemonReportLimit;
  Duration stopping_limit = kStoppingDaemonLimit;
};

// Returns at once when no daemon holds the name of the socket at `pipe`; otherwise writes
// `waiting_line` and waits until the name is let go, looking every 50 ms. Fails (kind Stopping)
// when `limit` passes first.
boost::asio::awaitable<Status> wait_for_stopping_daemon(const std::filesystem::path& pipe,
                                                        const Clocks& clocks, Duration limit,
                                                        OutputWriting& out,
                                                        std::string_view waiting_line);

boost::asio::awaitable<Status> credential_daemon_health_check(std::filesystem::path pipe,
                                                              OutputWriting& out,
                                                              std::shared_ptr<const Clocks> clocks);
boost::asio::awaitable<Status> proxy_daemon_health_check(std::filesystem::path pipe,
                                                         OutputWriting& out,
                                                         std::shared_ptr<const Clocks> clocks);
boost::asio::awaitable<Status> ensure_credential_daemon(const StartupContext& context,
                                                        OutputWriting& out);
boost::asio::awaitable<Status> ensure_proxy_daemon(const StartupContext& context, uint16_t port,
                                                   OutputWriting& out);

// The child's reporter: connects to the parent's reply socket at once, then forwards the first
// status put on the channel and ends (closing the channel for later statuses).
boost::asio::awaitable<void> send_startup_info(std::filesystem::path reply_to,
                                               std::shared_ptr<ProxyStartupSender> channel,
                                               std::shared_ptr<const Clocks> clocks);
boost::asio::awaitable<void> send_startup_info(std::filesystem::path reply_to,
                                               std::shared_ptr<CredentialStartupSender> channel,
                                               std::shared_ptr<const Clocks> clocks);

// Starts the reporter as a task of `reporters`, which the daemon's command awaits before it ends.
void start_startup_reporter(TaskGroup& reporters, const boost::asio::any_io_executor& executor,
                            boost::asio::awaitable<void> reporter);

// The credential store of the credential file (the login's encrypted store replaces the
// in-memory stand-in of this build).
std::shared_ptr<CredentialStorage> credential_storage_for(const DesktopPaths& paths);

// The sub-commands `start`, `start-proxy` and `start-credential-daemon`.
std::unique_ptr<Subcommand> make_start_command(const StartArgs& args,
                                               std::shared_ptr<const DesktopPaths> paths,
                                               const EnvSnapshot& env);
Result<std::unique_ptr<Subcommand>> make_start_proxy_command(
    const StartProxyArgs& args, std::shared_ptr<const DesktopPaths> paths, const EnvSnapshot& env);
Result<std::unique_ptr<Subcommand>> make_start_credential_daemon_command(
    const StartCredentialDaemonArgs& args, std::shared_ptr<const DesktopPaths> paths,
    const EnvSnapshot& env);

}  // namespace kestro::desktop
