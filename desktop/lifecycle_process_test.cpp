// The real daemons: jxd start, status -v, beta env, stop -v as processes against a temporary
// HOME and runtime directory, on a free loopback port.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <regex>
#include <thread>

#include "desktop/process_test_util.hpp"
#include "testing/waiting.hpp"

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

  auto proxy = testing::run_jxd(
      home, {"start-proxy", "--reply-to", reply.path.string(), "--http-proxy-port", "9"}, env);
  EXPECT_EQ(proxy.exit_code, 1);
  EXPECT_TRUE(proxy.err.starts_with("Error: Unable to read " + settings.string())) << proxy.err;
  EXPECT_EQ(reply.received(), "");
  EXPECT_FALSE(fs::exists(home.logs() / "proxy-daemon.log"));

  // A level the settings cannot resolve stops `start` before any daemon runs.
  std::ofstream(settings) << R"({"log_level":"loud"})";
  auto start = testing::run_jxd(home, {"start"}, env);
  EXPECT_EQ(start.exit_code, 1);
  EXPECT_EQ(start.err, "Error: Invalid log level 'loud'\n");
  EXPECT_FALSE(fs::exists(runtime / "kestro_desktop" / "credentiald"));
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
  EXPECT_TRUE(broken.err.starts_with("Error: Unable to read " + (home.config() / "Settings.json").string()))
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
      "Proxying http on port " + std::to_string(port) + "\n");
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
                          "Shutdown daemon at path " + (dir / "credentiald").string() +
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
