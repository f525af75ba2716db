// status and stop: they ask the daemons over their sockets and never start one.
#include <fmt/format.h>
#include <sys/stat.h>

#include <ctime>

#include "base/unicode.hpp"
#include "desktop/cli/commands.hpp"
#include "desktop/ipc/daemon_clients.hpp"
#include "desktop/ipc/ipc.hpp"

namespace kestro::desktop {

std::string local_rfc3339(SystemTime time) {
  std::time_t t =
      std::chrono::system_clock::to_time_t(std::chrono::floor<std::chrono::seconds>(time));
  std::tm local{};
  localtime_r(&t, &local);
  char date[32];
  std::strftime(date, sizeof date, "%Y-%m-%dT%H:%M:%S", &local);
  long offset = local.tm_gmtoff / 60;
  char sign = offset < 0 ? '-' : '+';
  offset = offset < 0 ? -offset : offset;
  return fmt::format("{}{}{:02}:{:02}", date, sign, offset / 60, offset % 60);
}

namespace {

class StatusCommand final : public Subcommand {
 public:
  StatusCommand(std::shared_ptr<const DesktopPaths> paths, bool verbose)
      : paths_(std::move(paths)), verbose_(verbose) {}

  boost::asio::awaitable<Status> run(OutputWriting& out) const override {
    bool failed = false;
    Status credential = co_await credential_part(out);
    if (!credential) {
      failed = true;
      Status w = out.write(fmt::format("Unable to query the credential status. Cause: {}\n",
                                       credential.error().message()));
      if (w) w = explain_ended(out, kCredentialDaemonPipe, "credential");
      if (!w) co_return w;
    }
    Status proxy = co_await proxy_part(out);
    if (!proxy) {
      failed = true;
      Status w = out.write(
          fmt::format("Unable to query the proxy status. Cause: {}\n", proxy.error().message()));
      if (w) w = explain_ended(out, kProxyDaemonPipe, "proxy");
      if (!w) co_return w;
    }
    if (failed) co_return fail("The system status could not be fully examined.");
    co_return Status{};
  }

 private:
  // A daemon that ended without stopping (it crashed or was killed) leaves its socket behind with
  // nobody holding the socket's name: the way back is named.
  Status explain_ended(OutputWriting& out, std::string_view pipe, std::string_view daemon) const {
    std::filesystem::path path = paths_->ipc_pipe_path(pipe);
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0 || !S_ISSOCK(st.st_mode) || ipc_name_held(path)) {
      return {};
    }
    return out.write(fmt::format(
        "The {} daemon has ended unexpectedly. Start it again using the command: jxd start\n",
        daemon));
  }

  boost::asio::awaitable<Status> credential_part(OutputWriting& out) const {
    // Arguments of awaited calls are named locals: g++ 12 may destroy temporaries there twice.
    std::filesystem::path path = paths_->ipc_pipe_path(kCredentialDaemonPipe);
    std::shared_ptr<const Clocks> clocks = system_clocks();
    Result<std::unique_ptr<IpcConnection>> c = co_await connect_to_credential_daemon(path, clocks);
    if (!c) co_return pass_error(c);
    if (verbose_) {
      Result<CredentialDaemonStatus> daemon = co_await request_credential_daemon_status(**c);
      if (!daemon) co_return pass_error(daemon);
      Status w = out.write(
          fmt::format("The credential daemon is running (pid: {}).\nCredential storage: {}\n",
                      daemon->pid, daemon->credential_storage));
      if (!w) co_return w;
    }
    Result<CredentialStatus> status = co_await request_credential_status(**c);
    if (!status) co_return pass_error(status);
    if (!status->token_expires_at) {
      co_return out.write(
          "Missing user credential.\nYou should run login again using the command: jxd login\n");
    }
    SystemTime expiry = *status->token_expires_at;
    if (expiry < system_clocks()->wall_now()) {
      co_return out.write(fmt::format(
          "Your user credential expired at {}\nYou should run login again using the command: jxd "
          "login\n",
          local_rfc3339(expiry)));
    }
    co_return out.write(
        fmt::format("Your user credential will expire at {}\n", local_rfc3339(expiry)));
  }

  boost::asio::awaitable<Status> proxy_part(OutputWriting& out) const {
    std::filesystem::path path = paths_->ipc_pipe_path(kProxyDaemonPipe);
    std::shared_ptr<const Clocks> clocks = system_clocks();
    Result<std::unique_ptr<IpcConnection>> c = co_await connect_to_proxy_daemon(path, clocks);
    if (!c) co_return pass_error(c);
    Result<ProxyDaemonStatus> status = co_await request_proxy_daemon_status(**c);
    if (!status) co_return pass_error(status);
    std::string text;
    if (verbose_) text += fmt::format("The proxy daemon is running (pid: {}).\n", status->pid);
    if (status->listening_ports.empty()) text += "Not proxying on any ports.\n";
    for (const ListeningPortDesc& p : status->listening_ports) {
      text += fmt::format("Proxying {} on port {}\n", p.label, p.port);
    }
    if (verbose_ && status->control_plane_unreachable_since) {
      text += fmt::format("The control plane has been unreachable since {}.\n",
                          local_rfc3339(*status->control_plane_unreachable_since));
    }
    co_return out.write(text);
  }

  std::shared_ptr<const DesktopPaths> paths_;
  bool verbose_;
};

class StopCommand final : public Subcommand {
 public:
  StopCommand(std::shared_ptr<const DesktopPaths> paths, bool verbose)
      : paths_(std::move(paths)), verbose_(verbose) {}

  boost::asio::awaitable<Status> run(OutputWriting& out) const override {
    co_await stop_daemon(true, kProxyDaemonPipe, out);
    co_await stop_daemon(false, kCredentialDaemonPipe, out);
    co_return out.write("Done.\n");
  }

 private:
  boost::asio::awaitable<void> stop_daemon(bool proxy, std::string_view pipe,
                                           OutputWriting& out) const {
    std::vector<std::filesystem::path> all{paths_->ipc_pipe_path(pipe)};
    for (auto& legacy : paths_->legacy_ipc_pipe_paths(pipe)) all.push_back(legacy);
    for (const std::filesystem::path& path : all) {
      std::string shown = unicode::to_valid_utf8_lossy(path.native());
      // A socket that is not there is seen without a connect attempt.
      struct stat st {};
      if (::lstat(path.c_str(), &st) != 0) {
        if (verbose_) (void)out.write(fmt::format("No daemon listening at {}\n", shown));
        continue;
      }
      Status sent;
      std::shared_ptr<const Clocks> clocks = system_clocks();
      if (proxy) {
        sent = co_await shutdown_proxy_daemon(path, clocks);
      } else {
        sent = co_await shutdown_credential_daemon(path, clocks);
      }
      if (!verbose_) continue;
      if (!sent) {
        (void)out.write(sent.error().message() + "\n");
      } else {
        (void)out.write(fmt::format("Shutdown daemon at path {}\n", shown));
      }
    }
  }

  std::shared_ptr<const DesktopPaths> paths_;
  bool verbose_;
};

}  // namespace

std::unique_ptr<Subcommand> make_status_command(StatusArgs args,
                                                std::shared_ptr<const DesktopPaths> paths) {
  return std::make_unique<StatusCommand>(std::move(paths), args.verbose);
}

std::unique_ptr<Subcommand> make_stop_command(StopArgs args,
                                              std::shared_ptr<const DesktopPaths> paths) {
  return std::make_unique<StopCommand>(std::move(paths), args.verbose);
}

}  // namespace kestro::desktop
