// The real daemons: jxd start, status -v, beta env, stop -v as processes against a temporary
// HOME and runtime directory, on a free loopback port.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <regex>
#include <thread>

#include "desktop/common/process_test_util.hpp"
#include "testing/waiting.hpp"
#include "testing/exec_array.hpp"

namespace kestro::desktop {
namespace {
namespace fs = std::filesystem;

uint16_t free_port() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return ntohs(addr.sin_port);
}

bool alive(pid_t pid) { return ::kill(pid, 0) == 0; }

// A reply socket as the parent binds it; `lines()` accepts every waiting connection and reads
// what each one sent before closing.
struct ReplySocket {
  fs::path path;
  int fd = -1;
  explicit ReplySocket(fs::path p) : path(std::move(p)) {
    fs::create_directories(path.parent_path());
    ::chmod(path.parent_path().c_str(), 0700);
    fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
    EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    EXPECT_EQ(::listen(fd, 8), 0);
  }
  ~ReplySocket() {
    ::close(fd);
    ::unlink(path.c_str());
  }
  std::string received() const {
    ::fcntl(fd, F_SETFL, O_NONBLOCK);
    std::string all;
    for (int c; (c = ::accept(fd, nullptr, nullptr)) >= 0;) {
      char buf[4096];
      for (ssize_t n; (n = ::read(c, buf, sizeof buf)) > 0;)
        all.append(buf, static_cast<size_t>(n));
      ::close(c);
    }
    return all;
  }
};

// The hidden daemon commands read the layered settings themselves: a settings file that does not
// read is reported to the parent by the credential daemon (and nothing is logged, the log file
// not being open yet); the proxy daemon ends without a report.
TEST(DaemonLifecycle, DaemonCommandsReadTheSettings) {
  testing::TempHome home;
  fs::path runtime = home.dir / "run";
  fs::create_directory(runtime);
  ::chmod(runtime.c_str(), 0700);
  std::vector<std::string> env{"XDG_RUNTIME_DIR=" + runtime.string()};
  fs::create_directories(home.config());
  const fs::path settings = home.config() / "Settings.json";
  std::ofstream(settings) << "{";
  ReplySocket reply(runtime / "kestro_desktop" / "replytest");

  auto credential =
      testing::run_jxd(home, {"start-credential-daemon", "--reply-to", reply.path.string()}, env);
  EXPECT_EQ(credential.exit_code, 1);
  EXPECT_TRUE(credential.err.starts_with("Error: Unable to read " + settings.string()))
      << credential.err;
  const std::string report = reply.received();
  EXPECT_TRUE(
      report.starts_with("{\"Error\":{\"reason\":\"Unable to read " + settings.string() + ": "))
      << report;
  EXPECT_FALSE(fs::exists(home.logs() / "credential-daemon.log"));

  // The proxy daemon reports its own failure too, rather than closing the reply socket without a
  // word (which its parent could only show as an empty message).
  auto proxy = testing::run_jxd(
      home, {"start-proxy", "--reply-to", reply.path.string(), "--http-proxy-port", "9"}, env);
  EXPECT_EQ(proxy.exit_code, 1);
  EXPECT_TRUE(proxy.err.starts_with("Error: Unable to read " + settings.string())) << proxy.err;
  const std::string proxy_report = reply.received();
  EXPECT_TRUE(proxy_report.starts_with("{\"Error\":{\"reason\":\"Unable to read " +
                                       settings.string() + ": "))
      << proxy_report;
  EXPECT_FALSE(fs::exists(home.logs() / "proxy-daemon.log"));

  // A level the settings cannot resolve stops `start` before any daemon runs.
  std::ofstream(settings) << R"({"log_level":"loud"})";
  auto start = testing::run_jxd(home, {"start"}, env);
  EXPECT_EQ(start.exit_code, 1);
  EXPECT_EQ(start.err, "Error: Invalid log level 'loud'\n");
  EXPECT_FALSE(fs::exists(runtime / "kestro_desktop" / "credentiald"));
}

// Starts jxd with `args` without waiting for it; its output goes to /dev/null.
pid_t spawn_jxd(const testing::TempHome& home, std::vector<std::string> args,
                std::vector<std::string> env) {
  std::string jxd = testing::jxd_path();
  env.push_back("HOME=" + home.dir.string());
  env.push_back("PATH=/usr/local/bin:/usr/bin:/bin");
  const ::kestro::testing::ExecArray argv(::kestro::testing::with_program(jxd, std::move(args))),
      envp(std::move(env));
  pid_t pid = ::fork();
  if (pid == 0) {
    int null = ::open("/dev/null", O_RDWR);
    ::dup2(null, 0);
    ::dup2(null, 1);
    ::dup2(null, 2);
    ::execve(jxd.c_str(), argv.data(), envp.data());
    ::_exit(127);
  }
  return pid;
}

// Waits, up to `limit`, for `done`; polls every 20 ms (the awaited thing is another process).
template <class Pred>
bool eventually(Pred done, std::chrono::seconds limit = std::chrono::seconds(30)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

// The exit status of a child of this test once it has ended, -1 while it runs.
int reaped(pid_t pid) {
  int status = 0;
  if (::waitpid(pid, &status, WNOHANG) != pid) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// Each daemon command run on its own on a fresh account (no socket directory yet) makes the
// directory itself and serves its socket; `stop` ends it.
TEST(DaemonLifecycle, DaemonCommandsRunOnTheirOwnOnAFreshAccount) {
  struct Case {
    std::string name;
    std::string socket;
    std::vector<std::string> args;
  };
  testing::TempHome home;
  fs::path runtime = home.dir / "run";
  fs::create_directory(runtime);
  ::chmod(runtime.c_str(), 0700);
  std::vector<std::string> env{"XDG_RUNTIME_DIR=" + runtime.string()};
  const fs::path dir = runtime / "kestro_desktop";
  // The proxy daemon needs a parent to report to; its reply socket is elsewhere.
  ReplySocket reply(home.dir / "replies" / "r1");
  const Case cases[] = {
      {"credential daemon", "credentiald", {"start-credential-daemon"}},
      {"proxy daemon",
       "proxyd",
       {"start-proxy", "--reply-to", reply.path.string(), "--http-proxy-port",
        std::to_string(free_port())}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::error_code ignored;
    fs::remove_all(dir, ignored);
    pid_t pid = spawn_jxd(home, c.args, env);
    int code = -1;
    const bool serving = eventually([&] {
      code = reaped(pid);
      return code >= 0 || fs::exists(dir / c.socket);
    });
    EXPECT_TRUE(serving) << "neither a socket nor an end";
    EXPECT_EQ(code, -1) << "the daemon ended at once with status " << code;
    if (code >= 0) continue;
    struct stat st {};
    ASSERT_EQ(::lstat(dir.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    auto stop = testing::run_jxd(home, {"stop"}, env);
    EXPECT_EQ(stop.exit_code, 0);
    if (!eventually([&] { return (code = reaped(pid)) >= 0; })) {
      ADD_FAILURE() << "the daemon did not end after stop";
      ::kill(pid, SIGKILL);  // only the process this test started, by pid
      ::waitpid(pid, nullptr, 0);
      continue;
    }
    EXPECT_EQ(code, 0);
  }
  EXPECT_TRUE(reply.received().starts_with("{\"Started\":")) << "the proxy daemon's report";
}

// `stop` followed at once by `start` leaves running daemons: the start waits for the stopping
// ones to end and starts new ones, which then serve the proxy's port.
TEST(DaemonLifecycle, StopThenStartAtOnceLeavesAProxy) {
  testing::TempHome home;
  fs::path runtime = home.dir / "run";
  fs::create_directory(runtime);
  ::chmod(runtime.c_str(), 0700);
  std::vector<std::string> env{"XDG_RUNTIME_DIR=" + runtime.string()};
  const uint16_t port = free_port();
  std::vector<pid_t> pids;
  struct Cleanup {
    std::vector<pid_t>& pids;
    ~Cleanup() {
      for (pid_t p : pids) ::kill(p, SIGKILL);  // only the daemons this test started, by pid
    }
  } cleanup{pids};
  auto daemon_pids = [&] {
    auto status = testing::run_jxd(home, {"status", "-v"}, env);
    std::smatch cred, proxy;
    if (!std::regex_search(status.out, cred,
                           std::regex("credential daemon is running \\(pid: (\\d+)\\)")) ||
        !std::regex_search(status.out, proxy,
                           std::regex("proxy daemon is running \\(pid: (\\d+)\\)"))) {
      return std::vector<pid_t>{};
    }
    return std::vector<pid_t>{static_cast<pid_t>(std::stol(cred[1])),
                              static_cast<pid_t>(std::stol(proxy[1]))};
  };
  auto start = testing::run_jxd(home, {"start", "--http-proxy-port", std::to_string(port)}, env);
  ASSERT_EQ(start.exit_code, 0) << start.out << start.err;
  const std::vector<pid_t> first = daemon_pids();
  ASSERT_EQ(first.size(), 2u);
  pids = first;

  auto stop = testing::run_jxd(home, {"stop"}, env);
  EXPECT_EQ(stop.exit_code, 0);
  auto again = testing::run_jxd(home, {"start", "--http-proxy-port", std::to_string(port)}, env);
  EXPECT_EQ(again.exit_code, 0) << again.out << again.err;
  EXPECT_NE(again.out.find("HTTP proxy started at: 127.0.0.1:" + std::to_string(port)),
            std::string::npos)
      << again.out;
  EXPECT_EQ(again.out.find("already running"), std::string::npos) << again.out;
  ASSERT_TRUE(eventually([&] { return !alive(first[0]) && !alive(first[1]); }))
      << "the stopped daemons did not end";
  const std::vector<pid_t> second = daemon_pids();
  ASSERT_EQ(second.size(), 2u);
  pids.insert(pids.end(), second.begin(), second.end());
  EXPECT_NE(second[1], first[1]);
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(port);
  EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0)
      << "nothing listens on the proxy's port";
  ::close(fd);
  EXPECT_EQ(testing::run_jxd(home, {"stop"}, env).exit_code, 0);
  EXPECT_TRUE(eventually([&] { return !alive(second[0]) && !alive(second[1]); }));
}

TEST(DaemonLifecycle, StartStatusEnvStop) {
  testing::TempHome home;
  fs::path runtime = home.dir / "run";
  fs::create_directory(runtime);
  ::chmod(runtime.c_str(), 0700);
  std::vector<std::string> env{"XDG_RUNTIME_DIR=" + runtime.string()};
  uint16_t port = free_port();
  std::vector<pid_t> pids;
  struct Cleanup {
    std::vector<pid_t>& pids;
    ~Cleanup() {
      for (pid_t p : pids) ::kill(p, SIGKILL);  // only the daemons this test started, by pid
    }
  } cleanup{pids};

  // A settings file that does not read stops the start before any daemon runs.
  fs::create_directories(home.config());
  std::ofstream(home.config() / "Settings.json") << "{";
  auto broken = testing::run_jxd(home, {"start", "--http-proxy-port", std::to_string(port)}, env);
  EXPECT_EQ(broken.exit_code, 1);
  EXPECT_TRUE(
      broken.err.starts_with("Error: Unable to read " + (home.config() / "Settings.json").string()))
      << broken.err;
  EXPECT_FALSE(fs::exists(runtime / "kestro_desktop" / "credentiald"));
  fs::remove(home.config() / "Settings.json");

  auto start = testing::run_jxd(home, {"start", "--http-proxy-port", std::to_string(port)}, env);
  ASSERT_EQ(start.exit_code, 0) << start.out << start.err;
  EXPECT_NE(start.out.find("HTTP proxy started at: 127.0.0.1:" + std::to_string(port)),
            std::string::npos)
      << start.out;

  auto status = testing::run_jxd(home, {"status", "-v"}, env);
  EXPECT_EQ(status.exit_code, 0) << status.err;
  std::smatch m;
  std::regex lines(
      "The credential daemon is running \\(pid: (\\d+)\\)\\.\n"
      "Credential storage: .*\n"
      "Missing user credential\\.\n"
      "You should run login again using the command: jxd login\n"
      "The proxy daemon is running \\(pid: (\\d+)\\)\\.\n"
      "Proxying http on port " +
      std::to_string(port) + "\n");
  ASSERT_TRUE(std::regex_match(status.out, m, lines)) << status.out;
  pids = {static_cast<pid_t>(std::stol(m[1])), static_cast<pid_t>(std::stol(m[2]))};
  for (pid_t p : pids) EXPECT_TRUE(alive(p));

  auto beta_env = testing::run_jxd(home, {"beta", "env", "--sh"}, env);
  EXPECT_EQ(beta_env.out.substr(0, beta_env.out.find('\n')),
            "export HTTP_PROXY='http://127.0.0.1:" + std::to_string(port) + "';");

  auto stop = testing::run_jxd(home, {"stop", "-v"}, env);
  EXPECT_EQ(stop.exit_code, 0);
  fs::path dir = runtime / "kestro_desktop";
  EXPECT_EQ(stop.out, "Shutdown daemon at path " + (dir / "proxyd").string() +
                          "\nNo daemon listening at /tmp/kestro_desktop/proxyd\n"
                          "Shutdown daemon at path " +
                          (dir / "credentiald").string() +
                          "\nNo daemon listening at /tmp/kestro_desktop/credentiald\nDone.\n");
  // The daemons end on their own after the command (the proxy daemon drains its tasks for up to
  // 10 s); wait for that, bounded.
  const auto ended_by = std::chrono::steady_clock::now() + kestro::testing::kWaitLimit;
  while ((alive(pids[0]) || alive(pids[1])) && std::chrono::steady_clock::now() < ended_by) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_FALSE(alive(pids[0]));
  EXPECT_FALSE(alive(pids[1]));
  auto after = testing::run_jxd(home, {"status"}, env);
  EXPECT_EQ(after.exit_code, 1);
}

}  // namespace
}  // namespace kestro::desktop
