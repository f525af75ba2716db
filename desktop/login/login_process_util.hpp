#pragma once
// `jxd login --no-browser` as a real process against the loopback OpenID provider, reached the
// way a user's machine reaches its tenant: by its public name ("acme.id.demo.test") through the
// HTTPS_PROXY variable (a CONNECT proxy that routes the name to the provider's loopback port) and
// trusting the provider's CA through SSL_CERT_FILE.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "control_plane/fake_upstream_proxy.hpp"
#include "desktop/common/process_test_util.hpp"
#include "oidc/oidc_stub.hpp"
#include "testing/exec_array.hpp"

namespace kestro::desktop::testing {
namespace login_process {
namespace fs = std::filesystem;

constexpr std::string_view kClientId = "kestro:prod:acme:user_identity:oidc:login";
constexpr std::string_view kIdHost = "acme.id.demo.test";

// A running `jxd login` whose standard output is read line by line, each read under a deadline.
class LoginProcess {
 public:
  LoginProcess(const TempHome& home, std::vector<std::string> args, std::vector<std::string> env) {
    std::string jxd = testing::jxd_path();
    env.push_back("HOME=" + home.dir.string());
    bool has_path = false;
    for (const auto& e : env) has_path = has_path || e.starts_with("PATH=");
    if (!has_path) env.push_back("PATH=/usr/local/bin:/usr/bin:/bin");
    int out[2];
    if (::pipe2(out, O_CLOEXEC) != 0) return;
    err_path_ = home.dir / ".login-err";
    const ::kestro::testing::ExecArray argv(::kestro::testing::with_program(jxd, std::move(args))),
        envp(std::move(env));
    started_ = std::chrono::steady_clock::now();
    pid_ = ::fork();
    if (pid_ == 0) {
      int in = ::open("/dev/null", O_RDONLY);
      int err = ::open(err_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      ::dup2(in, 0);
      ::dup2(out[1], 1);
      ::dup2(err, 2);
      // jxd starts with its standard streams only: whatever else it holds it opened itself.
      ::syscall(SYS_close_range, 3u, ~0u, 0u);
      ::execve(jxd.c_str(), argv.data(), envp.data());
      ::_exit(127);
    }
    ::close(out[1]);
    fd_ = out[0];
  }
  ~LoginProcess() {
    if (pid_ > 0 && !waited_) {
      ::kill(pid_, SIGKILL);
      (void)wait();
    }
    if (fd_ >= 0) ::close(fd_);
  }

  // The next line of standard output (without its line feed), or none at its end or when none
  // came within 60 s (a failure).
  std::optional<std::string> line() {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    for (;;) {
      if (size_t end = pending_.find('\n'); end != std::string::npos) {
        std::string got = pending_.substr(0, end);
        pending_.erase(0, end + 1);
        seen_ += got + "\n";
        return got;
      }
      if (fd_ < 0) return std::nullopt;
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      pollfd p{fd_, POLLIN, 0};
      int ready = left.count() > 0 ? ::poll(&p, 1, static_cast<int>(left.count())) : 0;
      if (ready < 0 && errno == EINTR) continue;
      if (ready <= 0) {
        ADD_FAILURE() << "jxd login wrote no line within 60 s; so far:\n" << seen_ << pending_;
        return std::nullopt;
      }
      char buffer[4096];
      ssize_t n = ::read(fd_, buffer, sizeof buffer);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        ::close(fd_);
        fd_ = -1;
        if (!pending_.empty()) {
          seen_ += pending_;
          return std::exchange(pending_, {});
        }
        return std::nullopt;
      }
      pending_.append(buffer, static_cast<size_t>(n));
    }
  }

  // Reads lines until one equals `wanted`: whether it came.
  bool line_until(std::string_view wanted) {
    while (auto l = line()) {
      if (*l == wanted) return true;
    }
    return false;
  }

  // Reads standard output to its end and waits for the exit.
  JxdRun finish() {
    while (line()) {
    }
    JxdRun run;
    run.exit_code = wait();
    run.out = seen_;
    run.err = slurp_file(err_path_);
    return run;
  }

  // Waits (at most 30 s) for the exit without reading to the end of the output, which a child
  // of jxd may hold open: the exit code, or -1 (a failure) when it still runs.
  int exit_code_within_deadline() {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    int status = 0;
    while (::waitpid(pid_, &status, WNOHANG) == 0) {
      if (std::chrono::steady_clock::now() >= deadline) {
        ADD_FAILURE() << "jxd login still runs 30 s after its last line:\n" << seen_;
        return -1;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    waited_ = true;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

  pid_t pid() const { return pid_; }
  std::chrono::steady_clock::time_point started() const { return started_; }
  const std::string& seen() const { return seen_; }
  std::string err() const { return slurp_file(err_path_); }

 private:
  int wait() {
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    waited_ = true;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

  pid_t pid_ = -1;
  bool waited_ = false;
  int fd_ = -1;
  std::string pending_;
  std::chrono::steady_clock::time_point started_;
  fs::path err_path_;
  std::string seen_;
};

struct Desk {
  std::vector<std::string> extra_env;  // more variables for every jxd run
  TempHome home;
  fs::path runtime = home.dir / "run";
  fs::path ca_file = home.dir / "ca.pem";
  kestro::testing::OidcStub stub{static_cast<int64_t>(std::time(nullptr)), std::string(kIdHost)};
  kestro::testing::FakeUpstreamProxy router{[&] {
    kestro::testing::FakeUpstreamProxy::Script script;
    script.routes[std::string(kIdHost) + ":443"] = stub.port();
    return script;
  }()};

  Desk() {
    fs::create_directory(runtime);
    ::chmod(runtime.c_str(), 0700);
    std::ofstream(ca_file) << stub.ca_pem();
  }
  ~Desk() { (void)jxd({"stop"}); }

  std::string proxy_url() const { return "http://127.0.0.1:" + std::to_string(router.port()); }
  std::vector<std::string> env() const {
    std::vector<std::string> all{"XDG_RUNTIME_DIR=" + runtime.string(),
                                 "HTTPS_PROXY=" + proxy_url(), "SSL_CERT_FILE=" + ca_file.string(),
                                 "KESTRO_STACK_DOMAIN=demo.test", "TZ=UTC"};
    all.insert(all.end(), extra_env.begin(), extra_env.end());
    return all;
  }
  JxdRun jxd(std::vector<std::string> args, const std::string& input = "") const {
    return run_jxd(home, std::move(args), env(), input);
  }
};

// Reads the login's output up to its "Browse to: " line: the URL, or empty when none came.
inline std::string browse_url(LoginProcess& login) {
  constexpr std::string_view kBrowse = "Browse to: ";
  while (auto line = login.line()) {
    if (line->starts_with(kBrowse)) return line->substr(kBrowse.size());
  }
  return {};
}

// curl as the browser: the provider through the desk's proxy, the callback on loopback directly,
// to the result page's 200.
inline void follow_as_browser(const Desk& d, const std::string& url) {
  JxdRun browser =
      run_program(d.home, "/usr/bin/curl",
                  {"-sS", "-o", "/dev/null", "-w", "%{http_code}", "-L", "--proxy", d.proxy_url(),
                   "--noproxy", "127.0.0.1", "--cacert", d.ca_file.string(), url});
  EXPECT_EQ(browser.exit_code, 0) << browser.err;
  EXPECT_EQ(browser.out, "200");
}

// Runs `login --no-browser` with curl as the browser; the login's whole output.
inline JxdRun login_with_curl(const Desk& d) {
  LoginProcess login(d.home, {"login", "--no-browser", "--client-id", std::string(kClientId)},
                     d.env());
  const std::string url = browse_url(login);
  EXPECT_TRUE(url.starts_with("https://acme.id.demo.test/authorize?")) << login.seen();
  follow_as_browser(d, url);
  return login.finish();
}

}  // namespace login_process
}  // namespace kestro::desktop::testing
