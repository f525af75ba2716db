#include "desktop/daemons/daemon_startup.hpp"

#include "desktop/common/config.hpp"
#include "desktop/store/credential_store.hpp"
#include "desktop/store/platform_key_store.hpp"
#include "desktop/daemons/openid_refresher.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cerrno>
#include <cstring>

#include "base/logging.hpp"
#include "base/runtime.hpp"
#include "base/timeout.hpp"
#include "base/unicode.hpp"
#include "desktop/ipc/daemon_clients.hpp"
#include "desktop/ipc/ipc_client.hpp"
#include "desktop/common/json_forms.hpp"
#include "desktop/common/logging.hpp"

namespace kestro::desktop {
namespace asio = boost::asio;
namespace fs = std::filesystem;

namespace {

constexpr log::Target kLog{"jxd::daemon_startup"};
constexpr log::Target kExecLog{"kestro_desktop::exec"};
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

Error errno_error(int code) { return Error(std::strerror(code)); }

}  // namespace

// --- Detached children -----------------------------------------------------------------------

Status spawn_detached(const fs::path& program, const std::vector<std::string>& args) {
  // Everything the children need is prepared before the fork: after it only async-signal-safe
  // calls are made.
  std::vector<std::string> storage;
  storage.reserve(args.size() + 1);
  storage.push_back(program.string());
  for (const std::string& a : args) storage.push_back(a);
  std::vector<char*> argv;
  for (std::string& s : storage) argv.push_back(s.data());
  argv.push_back(nullptr);

  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0) return std::unexpected(errno_error(errno));
  const int devnull = ::open("/dev/null", O_RDWR | O_CLOEXEC);
  if (devnull < 0) {
    int e = errno;
    ::close(report[0]);
    ::close(report[1]);
    return std::unexpected(errno_error(e));
  }
  sigset_t all, old;
  sigfillset(&all);
  pthread_sigmask(SIG_SETMASK, &all, &old);
  const pid_t first = ::fork();
  if (first == 0) {
    // The intermediate child: a new session, then the daemon, then gone.
    ::setsid();
    const pid_t second = ::fork();
    if (second != 0) {
      int e = second < 0 ? errno : 0;
      if (e != 0) (void)!::write(report[1], &e, sizeof e);
      ::_exit(0);
    }
    // The daemon: default signal handling, an empty mask, null streams, nothing inherited.
    for (int s = 1; s < NSIG; ++s) ::signal(s, SIG_DFL);
    ::dup2(devnull, 0);
    ::dup2(devnull, 1);
    ::dup2(devnull, 2);
    const int keep = report[1];
    if (keep > 3) ::syscall(SYS_close_range, 3u, static_cast<unsigned>(keep - 1), 0u);
    ::syscall(SYS_close_range, static_cast<unsigned>(keep + 1), ~0u, 0u);
    ::chdir("/");
    sigset_t none;
    sigemptyset(&none);
    pthread_sigmask(SIG_SETMASK, &none, nullptr);
    ::execv(argv[0], argv.data());
    int e = errno;
    (void)!::write(keep, &e, sizeof e);
    ::_exit(127);
  }
  const int fork_errno = errno;
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  ::close(devnull);
  ::close(report[1]);
  if (first < 0) {
    ::close(report[0]);
    return std::unexpected(errno_error(fork_errno));
  }
  int status = 0;
  while (::waitpid(first, &status, 0) < 0 && errno == EINTR) {
  }
  int child_errno = 0;
  ssize_t n;
  do {
    n = ::read(report[0], &child_errno, sizeof child_errno);
  } while (n < 0 && errno == EINTR);
  ::close(report[0]);
  if (n == static_cast<ssize_t>(sizeof child_errno) && child_errno != 0) {
    return std::unexpected(errno_error(child_errno));
  }
  return {};
}

Result<fs::path> current_executable() {
  std::error_code ec;
  fs::path self = fs::read_symlink("/proc/self/exe", ec);
  if (ec) {
    return std::unexpected(Error(StartupError::Executable,
                                 "Unable to determine the jxd executable path",
                                 std::make_shared<const Error>(ec.message())));
  }
  return self;
}

Result<std::unique_ptr<IpcListener>> bind_private(const asio::any_io_executor& executor,
                                                  const fs::path& path) {
  Status dir = ensure_private_directory(path.parent_path());
  if (!dir) return pass_error(dir);
  return IpcListener::bind(executor, path);
}

// The encrypted credential file, its key in the Secret Service or the key-store directory.
std::shared_ptr<CredentialStorage> credential_storage_for(const DesktopPaths& paths) {
  return std::make_shared<EncryptedJsonFile>(
      paths.credential_file(),
      platform_key_store(paths.key_store_dir(), cli::process_environment()));
}

// --- The child's reporter --------------------------------------------------------------------

namespace {

template <class Channel>
asio::awaitable<void> report_startup(fs::path reply_to, std::shared_ptr<Channel> channel,
                                     std::shared_ptr<const Clocks> clocks) {
  auto connection = co_await connect_named_pipe(reply_to, clocks);
  if (!connection) {
    kExecLog.error("Could not connect to parent process reply channel; Cause: {}",
                   connection.error().message());
    channel->close();
    co_return;
  }
  auto [ec, status] = co_await channel->async_receive(kTuple);
  channel->close();
  if (ec) co_return;
  std::string line = to_json_text(status);
  Status sent = co_await (*connection)->send_line(std::move(line));
  if (!sent) {
    kExecLog.error("Could not send startup info to parent process; Cause: {}",
                   sent.error().message());
  }
}
}  // namespace

asio::awaitable<void> send_startup_info(fs::path reply_to,
                                        std::shared_ptr<ProxyStartupSender> channel,
                                        std::shared_ptr<const Clocks> clocks) {
  co_await report_startup(std::move(reply_to), std::move(channel), std::move(clocks));
}
asio::awaitable<void> send_startup_info(fs::path reply_to,
                                        std::shared_ptr<CredentialStartupSender> channel,
                                        std::shared_ptr<const Clocks> clocks) {
  co_await report_startup(std::move(reply_to), std::move(channel), std::move(clocks));
}

void start_startup_reporter(TaskGroup& reporters, const asio::any_io_executor& executor,
                            asio::awaitable<void> reporter) {
  reporters.spawn(executor, [](asio::awaitable<void> body) -> asio::awaitable<void> {
    try {
      co_await std::move(body);
    } catch (...) {
      kExecLog.error("The start-up reporter failed.");
    }
  }(std::move(reporter)));
}

// --- Health checks ---------------------------------------------------------------------------

asio::awaitable<Status> credential_daemon_health_check(fs::path pipe, OutputWriting& out,
                                                       std::shared_ptr<const Clocks> clocks) {
  auto connection = co_await connect_to_credential_daemon(pipe, clocks);
  if (!connection) {
    co_return fail(StartupError::Incompatible, "Failed to connect to credential daemon.");
  }
  auto status = co_await request_credential_daemon_status(**connection);
  if (status) {
    Status w =
        out.write(fmt::format("The credential daemon is already running (pid: {})\n", status->pid));
    if (!w) co_return w;
    co_return Status{};
  }
  Status ignored = co_await send_shutdown_command(**connection);
  (void)ignored;  // the daemon may already be beyond hearing
  Status w = out.write("Shutting down the running credential daemon.\n");
  if (!w) co_return w;
  co_return fail(StartupError::Incompatible,
                 "An incompatible credential daemon was reached. Attempted to send a shutdown "
                 "message.");
}

asio::awaitable<Status> proxy_daemon_health_check(fs::path pipe, OutputWriting& out,
                                                  std::shared_ptr<const Clocks> clocks) {
  auto connection = co_await connect_to_proxy_daemon(pipe, clocks);
  if (!connection) co_return fail(StartupError::Incompatible, "Failed to connect to proxy daemon.");
  auto status = co_await request_proxy_daemon_status(**connection);
  if (status) {
    std::string text = fmt::format("The proxy daemon is already running (pid: {})\n", status->pid);
    for (const ListeningPortDesc& p : status->listening_ports) {
      text += fmt::format("\tProxying {} on port {}\n", p.label, p.port);
    }
    Status w = out.write(text);
    if (!w) co_return w;
    co_return Status{};
  }
  const ProxyDaemonClientMsg shutdown{ProxyDaemonClientMsg::ShutdownCmd{}};
  Status ignored = co_await write_ipc_message(**connection, shutdown);
  (void)ignored;
  Status w = out.write("Shutting down the running proxy daemon.\n");
  if (!w) co_return w;
  co_return fail(StartupError::Incompatible,
                 "An incompatible proxy daemon was reached. Attempted to send a shutdown message.");
}

// --- Ensuring a daemon -----------------------------------------------------------------------

namespace {

struct DaemonTexts {
  std::string_view stopping;
  std::string_view still_stopping;
  std::string_view health_failed;
  std::string_view setup_failed;
  std::string_view start_failed;
  std::string_view timed_out;
  std::string_view reported_error;
};

constexpr DaemonTexts kCredentialTexts{
    "Waiting for the credential daemon that is shutting down to end.\n",
    "The credential daemon that is shutting down did not end within {} seconds",
    "Credential daemon health check failed: {}",
    "Unable to set up IPC with the credential daemon process",
    "Unable to start the credential daemon",
    "Timed out waiting for the credential daemon to report its startup status",
    "Unable to start the credential daemon"};
constexpr DaemonTexts kProxyTexts{"Waiting for the proxy daemon that is shutting down to end.\n",
                                  "The proxy daemon that is shutting down did not end within {} "
                                  "seconds",
                                  "Proxy daemon health check failed: {}",
                                  "Unable to set up IPC with the proxy process",
                                  "Unable to start the proxy",
                                  "Timed out waiting for the proxy to report its startup status",
                                  "Unable to start the HTTP proxy"};

// Removes the reply socket's lock file with the listener.
struct ReplySocket {
  std::unique_ptr<IpcListener> listener;
  fs::path path;
  ~ReplySocket() {
    listener.reset();
    fs::path lock = path;
    lock += ".lock";
    ::unlink(lock.c_str());
  }
};

}  // namespace

asio::awaitable<Status> wait_for_stopping_daemon(const fs::path& pipe, const Clocks& clocks,
                                                 Duration limit, OutputWriting& out,
                                                 std::string_view waiting_line) {
  if (!ipc_name_held(pipe)) co_return Status{};
  Status w = out.write(waiting_line);
  if (!w) co_return w;
  const MonotonicTime deadline = add_clamped(clocks.monotonic_now(), limit);
  while (ipc_name_held(pipe)) {
    if (clocks.monotonic_now() >= deadline) {
      co_return fail(StartupError::Stopping, "the daemon still holds its socket");
    }
    bool slept = co_await clocks.sleep_for(kStoppingDaemonPoll);
    if (!slept) co_return fail(StartupError::Stopping, "the wait was interrupted");
  }
  co_return Status{};
}

namespace {

// Before a new daemon is started: a daemon that is still shutting down holds its socket's name
// (and may still hold the proxy's port), so the new one would fail. Its end is awaited first.
asio::awaitable<Status> await_stopped(const StartupContext& ctx, const DaemonTexts& texts,
                                      const fs::path& pipe, OutputWriting& out) {
  Status waited =
      co_await wait_for_stopping_daemon(pipe, *ctx.clocks, ctx.stopping_limit, out, texts.stopping);
  if (waited || !waited.error().is(StartupError::Stopping)) co_return waited;
  co_return fail(StartupError::Stopping,
                 fmt::format(fmt::runtime(texts.still_stopping), ctx.stopping_limit.secs()));
}

// Steps 4 to 10 of ensuring a daemon: the reply socket, the child, its report.
template <class Report, class Read, class OnStarted>
asio::awaitable<Status> start_daemon(const StartupContext& ctx, const DaemonTexts& texts,
                                     std::vector<std::string> args, Duration limit, Read read,
                                     OnStarted on_started) {
  auto reply_path = ctx.paths->new_reply_pipe_path();
  if (!reply_path) co_return pass_error(reply_path);
  auto executor = co_await asio::this_coro::executor;
  auto bound = bind_private(executor, *reply_path);
  if (!bound) {
    co_return std::unexpected(Error::with_context(
        StartupError::Setup, std::string(texts.setup_failed), std::move(bound.error())));
  }
  ReplySocket reply{std::move(*bound), *reply_path};
  args.insert(args.begin() + 1, reply_path->string());
  args.insert(args.begin() + 1, std::string("--reply-to"));
  Status spawned = spawn_detached(ctx.executable, args);
  if (!spawned) {
    co_return std::unexpected(Error::with_context(
        StartupError::Spawn, std::string(texts.start_failed), std::move(spawned.error())));
  }
  auto line = co_await with_timeout(*ctx.clocks, limit, reply.listener->accept_line());
  if (!line) co_return fail(StartupError::Timeout, std::string(texts.timed_out));
  if (!*line) co_return pass_error(*line);
  auto report = read(**line);
  if (!report) {
    co_return std::unexpected(Error::with_context(
        IpcError::Response,
        "An IPC server response could not be decoded as the expected message type.",
        report.error()));
  }
  if (auto* e = std::get_if<typename Report::Error>(&report->value)) {
    co_return std::unexpected(Error(StartupError::Reported, std::string(texts.reported_error),
                                    std::make_shared<const Error>(e->reason)));
  }
  co_return on_started(std::get<typename Report::Started>(report->value).record);
}

}  // namespace

asio::awaitable<Status> ensure_credential_daemon(const StartupContext& ctx, OutputWriting& out) {
  const fs::path pipe = ctx.paths->ipc_pipe_path(kCredentialDaemonPipe);
  Status healthy = co_await credential_daemon_health_check(pipe, out, ctx.clocks);
  if (healthy) co_return Status{};
  if (!healthy.error().is(StartupError::Incompatible)) co_return healthy;  // output failed
  kLog.debug("Credential daemon health check failed: {}", healthy.error().message());
  Status stopped = co_await await_stopped(ctx, kCredentialTexts, pipe, out);
  if (!stopped) co_return stopped;
  std::vector<std::string> args;  // a named local: g++ 12 cannot keep a braced list in a frame
  args.emplace_back("start-credential-daemon");
  co_return co_await start_daemon<CredentialStartupStatus>(
      ctx, kCredentialTexts, std::move(args), ctx.credential_limit, read_credential_startup_status,
      [&](const CredentialDaemonStarted& started) -> Status {
        return out.write(fmt::format("Credential daemon started at: {} (pid {})\n",
                                     started.ctrl_socket_path, started.pid));
      });
}

asio::awaitable<Status> ensure_proxy_daemon(const StartupContext& ctx, uint16_t port,
                                            OutputWriting& out) {
  const fs::path pipe = ctx.paths->ipc_pipe_path(kProxyDaemonPipe);
  Status healthy = co_await proxy_daemon_health_check(pipe, out, ctx.clocks);
  if (healthy) co_return Status{};
  if (!healthy.error().is(StartupError::Incompatible)) co_return healthy;
  kLog.debug("Proxy daemon health check failed: {}", healthy.error().message());
  Status stopped = co_await await_stopped(ctx, kProxyTexts, pipe, out);
  if (!stopped) co_return stopped;
  std::vector<std::string> args;
  args.emplace_back("start-proxy");
  args.emplace_back("--http-proxy-port");
  args.emplace_back(std::to_string(port));
  co_return co_await start_daemon<ProxyStartupStatus>(
      ctx, kProxyTexts, std::move(args), ctx.proxy_limit, read_proxy_startup_status,
      [&](const ProxyDaemonStarted& started) -> Status {
        return out.write(
            fmt::format("HTTP proxy started at: {}\n", socket_address_text(started.listening_on)));
      });
}

// --- Sub-commands ----------------------------------------------------------------------------

namespace {

// The effective settings of a daemon: every layer, with the command line's when there is one.
asio::awaitable<Result<DesktopConfig>> daemon_config(
    const DesktopPaths& paths, EnvSnapshot env, std::optional<DesktopConfigLayer> command_line) {
  SettingsFilePaths files = settings_file_paths(paths);
  Result<DesktopConfigLayer> layer =
      co_await load_desktop_config(files, std::move(env), std::move(command_line));
  if (!layer) co_return pass_error(layer);
  co_return DesktopConfig::from_layer(std::move(*layer));
}

class StartCommand final : public Subcommand {
 public:
  StartCommand(StartArgs args, std::shared_ptr<const DesktopPaths> paths, EnvSnapshot env)
      : args_(args), paths_(std::move(paths)), env_(std::move(env)) {}
  asio::awaitable<Status> run(OutputWriting& out) const override {
    auto exe = current_executable();
    if (!exe) co_return pass_error(exe);
    // The settings are loaded before any daemon is looked at: a broken settings file stops the
    // start. The option is the command-line layer, so the managed settings override it.
    std::optional<DesktopConfigLayer> cli_layer;
    if (args_.http_proxy_port) {
      cli_layer.emplace();
      cli_layer->proxy = DesktopProxyConfig{*args_.http_proxy_port};
    }
    Result<DesktopConfig> config = co_await daemon_config(*paths_, env_, std::move(cli_layer));
    if (!config) co_return pass_error(config);
    StartupContext ctx{paths_, *exe, system_clocks()};
    Status credential = co_await ensure_credential_daemon(ctx, out);
    if (!credential) co_return credential;
    Status proxy = co_await ensure_proxy_daemon(ctx, config->http_port, out);
    co_return proxy;
  }

 private:
  StartArgs args_;
  std::shared_ptr<const DesktopPaths> paths_;
  EnvSnapshot env_;
};

Status require_utf8(const fs::path& path) {
  const std::string& text = path.native();
  if (!unicode::is_valid_utf8(text))
    return fail(StartupError::Setup, "Only UTF-8 paths are supported.");
  return {};
}

class StartProxyCommand final : public Subcommand {
 public:
  StartProxyCommand(StartProxyArgs args, std::shared_ptr<const DesktopPaths> paths, EnvSnapshot env)
      : args_(std::move(args)), paths_(std::move(paths)), env_(std::move(env)) {}

  asio::awaitable<Status> run(OutputWriting&) const override {
    auto executor = co_await asio::this_coro::executor;
    auto clocks = system_clocks();
    auto channel = std::make_shared<ProxyStartupSender>(executor, 1);
    TaskGroup reporter;
    start_startup_reporter(reporter, executor, send_startup_info(args_.reply_to, channel, clocks));
    // Only the port is set on the command line; the managed settings may still replace it. A
    // set-up failure is reported to the parent, which would otherwise see only the reporter's
    // connection close without a word.
    DesktopConfigLayer cli;
    cli.proxy = DesktopProxyConfig{args_.http_proxy_port};
    std::optional<DesktopConfigLayer> cli_layer(std::move(cli));
    Result<DesktopConfig> config = co_await daemon_config(*paths_, env_, std::move(cli_layer));
    Result<std::filesystem::path> logs =
        config ? paths_->ensure_logs_dir() : Result<std::filesystem::path>(pass_error(config));
    if (!logs) {
      Error e = std::move(logs.error());
      channel->try_send(boost::system::error_code{},
                        ProxyStartupStatus{ProxyStartupStatus::Error{error_with_causes(e)}});
      co_await reporter.wait();
      co_return std::unexpected(std::move(e));
    }
    init_file_logging(*logs / kProxyDaemonLogFile, config->log_level);
    ProxyDaemonOptions options;
    options.own_pipe = paths_->ipc_pipe_path(kProxyDaemonPipe);
    options.paths = paths_;
    options.startup = channel;
    options.http_proxy_port = config->http_port;
    options.clocks = clocks;
    options.collaborators = production_proxy_collaborators();
    Status ran = co_await run_proxy_daemon(std::move(options));
    if (!ran) {
      log_daemon_exit_error(ran.error());
      channel->try_send(
          boost::system::error_code{},
          ProxyStartupStatus{ProxyStartupStatus::Error{error_with_causes(ran.error())}});
    }
    co_await reporter.wait();
    co_return Status{};
  }

 private:
  StartProxyArgs args_;
  std::shared_ptr<const DesktopPaths> paths_;
  EnvSnapshot env_;
};

class StartCredentialDaemonCommand final : public Subcommand {
 public:
  StartCredentialDaemonCommand(StartCredentialDaemonArgs args,
                               std::shared_ptr<const DesktopPaths> paths, EnvSnapshot env)
      : args_(std::move(args)), paths_(std::move(paths)), env_(std::move(env)) {}

  asio::awaitable<Status> run(OutputWriting&) const override {
    auto executor = co_await asio::this_coro::executor;
    auto clocks = system_clocks();
    auto channel = std::make_shared<CredentialStartupSender>(executor, 1);
    TaskGroup reporter;
    if (args_.reply_to) {
      start_startup_reporter(reporter, executor,
                             send_startup_info(*args_.reply_to, channel, clocks));
    }
    std::optional<DesktopConfigLayer> no_cli;
    Result<DesktopConfig> config = co_await daemon_config(*paths_, env_, std::move(no_cli));
    Result<std::filesystem::path> logs =
        config ? paths_->ensure_logs_dir() : Result<std::filesystem::path>(pass_error(config));
    if (!logs) {
      // The failure is reported to the parent, which is given half a second to read it.
      Error e = std::move(logs.error());
      channel->try_send(
          boost::system::error_code{},
          CredentialStartupStatus{CredentialStartupStatus::Error{error_with_causes(e)}});
      bool waited = co_await clocks->sleep_for(Duration::from_millis(500));
      (void)waited;
      co_return std::unexpected(std::move(e));
    }
    init_file_logging(*logs / kCredentialDaemonLogFile, config->log_level);
    CredentialDaemonOptions options;
    options.storage = credential_storage_for(*paths_);
    options.refresher = std::make_shared<OpenIdRefresher>();
    options.paths = paths_;
    options.own_pipe = paths_->ipc_pipe_path(kCredentialDaemonPipe);
    options.refresh_fraction = args_.token_refresh_percentage / 100.0;
    options.startup = channel;
    options.clocks = clocks;
    Status ran = co_await run_credential_daemon(std::move(options));
    if (!ran) {
      log_daemon_exit_error(ran.error());
      channel->try_send(
          boost::system::error_code{},
          CredentialStartupStatus{CredentialStartupStatus::Error{error_with_causes(ran.error())}});
    }
    co_await reporter.wait();
    co_return Status{};
  }

 private:
  StartCredentialDaemonArgs args_;
  std::shared_ptr<const DesktopPaths> paths_;
  EnvSnapshot env_;
};

}  // namespace

std::unique_ptr<Subcommand> make_start_command(const StartArgs& args,
                                               std::shared_ptr<const DesktopPaths> paths,
                                               const EnvSnapshot& env) {
  return std::make_unique<StartCommand>(args, std::move(paths), env);
}

Result<std::unique_ptr<Subcommand>> make_start_proxy_command(
    const StartProxyArgs& args, std::shared_ptr<const DesktopPaths> paths, const EnvSnapshot& env) {
  Status utf8 = require_utf8(args.reply_to);
  if (!utf8) return pass_error(utf8);
  return std::unique_ptr<Subcommand>(
      std::make_unique<StartProxyCommand>(args, std::move(paths), env));
}

Result<std::unique_ptr<Subcommand>> make_start_credential_daemon_command(
    const StartCredentialDaemonArgs& args, std::shared_ptr<const DesktopPaths> paths,
    const EnvSnapshot& env) {
  if (args.reply_to) {
    Status utf8 = require_utf8(*args.reply_to);
    if (!utf8) return pass_error(utf8);
  }
  return std::unique_ptr<Subcommand>(
      std::make_unique<StartCredentialDaemonCommand>(args, std::move(paths), env));
}

}  // namespace kestro::desktop
