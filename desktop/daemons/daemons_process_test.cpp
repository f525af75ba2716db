// The two daemons as real detached processes of the built jxd, in a temporary HOME and
// XDG_RUNTIME_DIR: start-up reports, status over the sockets, shutdown, socket modes, peers of
// another user, a stale socket after SIGKILL, and a proxy port already held.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/ip/tcp.hpp>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "desktop/ipc/daemon_clients.hpp"
#include "desktop/common/paths.hpp"
#include "testing/run_awaitable.hpp"
#include "testing/exec_array.hpp"

namespace kestro::desktop {
namespace {

namespace fs = std::filesystem;
using kestro::testing::run_awaitable;

struct ProcessRun {
  int exit_code = -1;
  std::string out, err;
};

std::string slurp(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Runs a program with `env`, `input` on its standard input, and waits for it.
ProcessRun run_program(std::vector<std::string> argv, const std::vector<std::string>& env,
                       const fs::path& scratch, const std::string& input = "") {
  fs::path in = scratch / "in", out = scratch / "out", err = scratch / "err";
  std::ofstream(in) << input;
  const ::kestro::testing::ExecArray args(std::move(argv)), envp(env);
  pid_t pid = fork();
  if (pid == 0) {
    int i = open(in.c_str(), O_RDONLY);
    int o = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    int e = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    dup2(i, 0);
    dup2(o, 1);
    dup2(e, 2);
    execvpe(args[0], args.data(), envp.data());
    _exit(127);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  return ProcessRun{WIFEXITED(status) ? WEXITSTATUS(status) : -1, slurp(out), slurp(err)};
}

// Waits (without a timer of ours: the kernel reports the exit) until `pid` has ended.
bool wait_for_exit(pid_t pid, int limit_ms = 5000) {
  int fd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
  if (fd < 0) return errno == ESRCH;
  pollfd p{fd, POLLIN, 0};
  int n = poll(&p, 1, limit_ms);
  close(fd);
  return n == 1;
}

uint16_t free_port() {
  boost::asio::io_context io;
  boost::asio::ip::tcp::acceptor a(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
  return a.local_endpoint().port();
}

class DaemonProcesses : public ::testing::Test {
 protected:
  DaemonProcesses() {
    char tmpl[] = "/tmp/jxd-daemons-XXXXXX";
    root_ = mkdtemp(tmpl);
    fs::create_directories(root_ / "home");
    fs::create_directories(root_ / "run");
    fs::permissions(root_ / "run", fs::perms::owner_all, fs::perm_options::replace);
    fs::create_directories(root_ / "scratch");
    env_ = {"HOME=" + (root_ / "home").string(), "XDG_RUNTIME_DIR=" + (root_ / "run").string(),
            "PATH=/usr/bin:/bin:/usr/sbin:/sbin"};
    const char* jxd = std::getenv("KESTRO_JXD");
    if (jxd == nullptr) ADD_FAILURE() << "KESTRO_JXD is not set";
    jxd_ = jxd ? jxd : "jxd";
    clocks_ = system_clocks();
  }
  ~DaemonProcesses() override {
    // Nothing may outlive the test.
    for (pid_t pid : pids_) {
      if (kill(pid, 0) == 0) {
        kill(pid, SIGKILL);
        wait_for_exit(pid);
      }
    }
    fs::remove_all(root_);
  }

  fs::path ipc_dir() const { return root_ / "run" / "kestro_desktop"; }
  fs::path socket(std::string_view name) const { return ipc_dir() / name; }
  fs::path logs() const { return root_ / "home/.local/state/KestroDesktop/Logs"; }

  ProcessRun jxd(std::vector<std::string> args) {
    args.insert(args.begin(), jxd_);
    return run_program(std::move(args), env_, root_ / "scratch");
  }
  ProcessRun program(std::vector<std::string> argv, const std::string& input = "") {
    return run_program(std::move(argv), env_, root_ / "scratch", input);
  }

  // The daemons' pids from their status replies (remembered for the clean-up).
  pid_t credential_pid() {
    const fs::path path = socket(kCredentialDaemonPipe);
    auto status = run_awaitable([&]() -> boost::asio::awaitable<Result<CredentialDaemonStatus>> {
      auto c = co_await connect_to_credential_daemon(path, clocks_);
      if (!c) co_return pass_error(c);
      co_return co_await request_credential_daemon_status(**c);
    }());
    if (!status) return -1;
    pids_.push_back(static_cast<pid_t>(status->pid));
    return static_cast<pid_t>(status->pid);
  }
  Result<ProxyDaemonStatus> proxy_status() {
    const fs::path path = socket(kProxyDaemonPipe);
    auto status = run_awaitable([&]() -> boost::asio::awaitable<Result<ProxyDaemonStatus>> {
      auto c = co_await connect_to_proxy_daemon(path, clocks_);
      if (!c) co_return pass_error(c);
      co_return co_await request_proxy_daemon_status(**c);
    }());
    if (status) pids_.push_back(static_cast<pid_t>(status->pid));
    return status;
  }
  void shutdown_both() {
    const fs::path credential = socket(kCredentialDaemonPipe), proxy = socket(kProxyDaemonPipe);
    Status a = run_awaitable(shutdown_credential_daemon(credential, clocks_));
    Status b = run_awaitable(shutdown_proxy_daemon(proxy, clocks_));
    EXPECT_TRUE(a) << a.error().message();
    EXPECT_TRUE(b) << b.error().message();
  }

  fs::path root_;
  std::vector<std::string> env_;
  std::string jxd_;
  std::shared_ptr<const Clocks> clocks_;
  std::vector<pid_t> pids_;
};

TEST_F(DaemonProcesses, StartReportsStartedAnswersStatusAndShutsDownCleanly) {
  const uint16_t port = free_port();
  ProcessRun first = jxd({"start", "--http-proxy-port", std::to_string(port)});
  ASSERT_EQ(first.exit_code, 0) << first.err;
  const pid_t cred = credential_pid();
  auto proxy = proxy_status();
  ASSERT_GT(cred, 0);
  ASSERT_TRUE(proxy) << proxy.error().message();
  EXPECT_EQ(first.out, "Credential daemon started at: " + socket("credentiald").string() +
                           " (pid " + std::to_string(cred) +
                           ")\nHTTP proxy started at: 127.0.0.1:" + std::to_string(port) + "\n");
  EXPECT_EQ(proxy->listening_ports, (std::vector<ListeningPortDesc>{{port, "http"}}));
  // Detached: each daemon is in a session of its own that it does not lead (so it can never
  // take a controlling terminal), outside this test's process group.
  for (pid_t pid : {cred, static_cast<pid_t>(proxy->pid)}) {
    EXPECT_NE(getpgid(pid), getpgid(0));
    EXPECT_NE(getsid(pid), getsid(0));
    EXPECT_NE(getsid(pid), pid);
  }

  // Modes, as `stat` shows them.
  EXPECT_EQ(program({"stat", "-c", "%a %F", ipc_dir().string()}).out, "700 directory\n");
  for (const char* name : {"credentiald", "proxyd"}) {
    EXPECT_EQ(program({"stat", "-c", "%a %F", socket(name).string()}).out, "600 socket\n");
  }

  // A second start finds both running.
  ProcessRun second = jxd({"start", "--http-proxy-port", std::to_string(port)});
  EXPECT_EQ(second.exit_code, 0) << second.err;
  EXPECT_EQ(second.out,
            "The credential daemon is already running (pid: " + std::to_string(cred) +
                ")\nThe proxy daemon is already running (pid: " + std::to_string(proxy->pid) +
                ")\n\tProxying http on port " + std::to_string(port) + "\n");

  // The proxy answers on its port and forwards; nothing listens on port 9: 504.
  ProcessRun curl = program({"curl", "-s", "-o", "/dev/null", "-w", "%{http_code}", "-x",
                             "http://127.0.0.1:" + std::to_string(port), "http://127.0.0.1:9/"});
  EXPECT_EQ(curl.out, "504");

  shutdown_both();
  EXPECT_TRUE(wait_for_exit(cred));
  EXPECT_TRUE(wait_for_exit(static_cast<pid_t>(proxy->pid)));
  EXPECT_FALSE(fs::exists(socket("credentiald")));
  EXPECT_FALSE(fs::exists(socket("proxyd")));
  EXPECT_NE(slurp(logs() / "proxy-daemon.log").find("Received command to shut down proxy daemon."),
            std::string::npos);
}

TEST_F(DaemonProcesses, APeerOfAnotherUserIsRefusedOnBothSockets) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to run a client as another user";
  ASSERT_EQ(jxd({"start", "--http-proxy-port", std::to_string(free_port())}).exit_code, 0);
  const pid_t cred = credential_pid();
  ASSERT_TRUE(proxy_status());
  auto as_nobody = [&](const fs::path& path) {
    return program({"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "socat", "-t",
                    "2", "-", "UNIX-CONNECT:" + path.string()},
                   "\"DaemonStatusReq\"\n");
  };
  // The private directory alone keeps the other user out...
  for (const char* name : {"credentiald", "proxyd"}) {
    ProcessRun r = as_nobody(socket(name));
    EXPECT_NE(r.exit_code, 0) << name;
    EXPECT_EQ(r.out, "") << name;
  }
  // ...and with the directory and sockets opened up, the daemons refuse the peer's uid.
  for (const fs::path& dir : {root_, root_ / "run", ipc_dir()}) {
    fs::permissions(dir, fs::perms::owner_all | fs::perms::others_exec, fs::perm_options::replace);
  }
  for (const char* name : {"credentiald", "proxyd"}) {
    fs::permissions(socket(name), fs::perms::all, fs::perm_options::replace);
    ProcessRun r = as_nobody(socket(name));
    EXPECT_EQ(r.out, "") << name << ": " << r.err;
  }
  for (const fs::path& dir : {root_, root_ / "run", ipc_dir()}) {
    fs::permissions(dir, fs::perms::owner_all, fs::perm_options::replace);
  }
  EXPECT_NE(slurp(logs() / "credential-daemon.log")
                .find("Refused an IPC client of another user on " + socket("credentiald").string()),
            std::string::npos);
  EXPECT_NE(slurp(logs() / "proxy-daemon.log")
                .find("Refused an IPC client of another user on " + socket("proxyd").string()),
            std::string::npos);
  // Our own uid is still served.
  EXPECT_EQ(credential_pid(), cred);
  shutdown_both();
  EXPECT_TRUE(wait_for_exit(cred));
}

TEST_F(DaemonProcesses, AStaleSocketAfterSigkillDoesNotStopTheNextStart) {
  const uint16_t port = free_port();
  ASSERT_EQ(jxd({"start", "--http-proxy-port", std::to_string(port)}).exit_code, 0);
  const pid_t cred = credential_pid();
  auto proxy = proxy_status();
  ASSERT_TRUE(proxy);
  kill(cred, SIGKILL);
  ASSERT_TRUE(wait_for_exit(cred));
  EXPECT_TRUE(fs::exists(socket("credentiald")));  // left behind

  ProcessRun again = jxd({"start", "--http-proxy-port", std::to_string(port)});
  ASSERT_EQ(again.exit_code, 0) << again.err;
  const pid_t fresh = credential_pid();
  EXPECT_NE(fresh, cred);
  EXPECT_EQ(again.out.rfind("Credential daemon started at: ", 0), 0u) << again.out;
  EXPECT_NE(again.out.find(
                "The proxy daemon is already running (pid: " + std::to_string(proxy->pid) + ")"),
            std::string::npos);
  shutdown_both();
  EXPECT_TRUE(wait_for_exit(fresh));
  EXPECT_TRUE(wait_for_exit(static_cast<pid_t>(proxy->pid)));
}

TEST_F(DaemonProcesses, AHeldProxyPortGivesTheBindError) {
  boost::asio::io_context io;
  boost::asio::ip::tcp::acceptor held(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
  const uint16_t port = held.local_endpoint().port();
  ProcessRun run = jxd({"start", "--http-proxy-port", std::to_string(port)});
  const pid_t cred = credential_pid();
  EXPECT_EQ(run.exit_code, 1);
  EXPECT_EQ(run.err,
            "Error: Unable to start the HTTP proxy\n\nCaused by:\n    Unable to bind to "
            "127.0.0.1:" +
                std::to_string(port) + ": Address already in use\n");
  EXPECT_FALSE(proxy_status());  // the failed daemon has gone
  // A second proxy daemon cannot take a socket name that a live one holds.
  const uint16_t other = free_port();
  ASSERT_EQ(jxd({"start", "--http-proxy-port", std::to_string(other)}).exit_code, 0);
  ASSERT_TRUE(proxy_status());
  ProcessRun taken = jxd({"start-proxy", "--reply-to", (root_ / "scratch/none").string(),
                          "--http-proxy-port", std::to_string(free_port())});
  EXPECT_EQ(taken.exit_code, 0);  // the daemon main's failure is reported, not the command's
  EXPECT_NE(slurp(logs() / "proxy-daemon.log")
                .find("Unable to create named pipe " + socket("proxyd").string()),
            std::string::npos);
  shutdown_both();
  EXPECT_TRUE(wait_for_exit(cred));
}

// SIGTERM stops the proxy daemon as `jxd stop` does: through its own socket, so that its
// connections are drained and its events flushed before it ends and removes its socket.
TEST_F(DaemonProcesses, SigtermStopsTheProxyDaemonThroughItsShutdown) {
  const uint16_t port = free_port();
  ASSERT_EQ(jxd({"start", "--http-proxy-port", std::to_string(port)}).exit_code, 0);
  const pid_t cred = credential_pid();
  auto proxy = proxy_status();
  ASSERT_TRUE(proxy) << proxy.error().message();
  const pid_t pid = static_cast<pid_t>(proxy->pid);
  ASSERT_EQ(kill(pid, SIGTERM), 0);
  EXPECT_TRUE(wait_for_exit(pid));
  EXPECT_FALSE(fs::exists(socket("proxyd")));
  const std::string log = slurp(logs() / "proxy-daemon.log");
  EXPECT_NE(log.find("Received signal 15: shutting down the proxy daemon."), std::string::npos)
      << log;
  EXPECT_NE(log.find("Received command to shut down proxy daemon."), std::string::npos) << log;
  Status stopped =
      run_awaitable(shutdown_credential_daemon(socket(kCredentialDaemonPipe), clocks_));
  EXPECT_TRUE(stopped) << stopped.error().message();
  EXPECT_TRUE(wait_for_exit(cred));
}

// Without any root certificate the proxy could verify no server: `start` fails with the loader's
// error instead of reporting a proxy that dies moments later.
TEST_F(DaemonProcesses, RootCertificatesThatCannotBeLoadedFailTheStart) {
  const fs::path bundle = root_ / "scratch" / "no-certificates.pem";
  std::ofstream(bundle) << "not a certificate\n";
  env_.push_back("SSL_CERT_FILE=" + bundle.string());
  ProcessRun run = jxd({"start", "--http-proxy-port", std::to_string(free_port())});
  const pid_t cred = credential_pid();
  EXPECT_EQ(run.exit_code, 1) << run.out << run.err;
  EXPECT_EQ(run.out.find("HTTP proxy started"), std::string::npos) << run.out;
  EXPECT_NE(run.err.find("Failed to load native certificates"), std::string::npos) << run.err;
  EXPECT_FALSE(proxy_status());
  if (cred > 0) {
    Status stopped =
        run_awaitable(shutdown_credential_daemon(socket(kCredentialDaemonPipe), clocks_));
    EXPECT_TRUE(stopped) << stopped.error().message();
    EXPECT_TRUE(wait_for_exit(cred));
  }
}

}  // namespace
}  // namespace kestro::desktop
