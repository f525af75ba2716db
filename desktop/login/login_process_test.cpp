// `jxd login --no-browser` as a real process against the loopback OpenID provider, reached the
// way a user's machine reaches its tenant: by its public name ("acme.id.demo.test") through the
// HTTPS_PROXY variable (a CONNECT proxy that routes the name to the provider's loopback port) and
// trusting the provider's CA through SSL_CERT_FILE. curl plays the browser. Then `status` shows
// the stored credential, `logout` forgets it and `stop` ends the credential daemon.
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

#include "desktop/login/login_process_util.hpp"
#include "testing/descriptors.hpp"

namespace kestro::desktop {
namespace {
using testing::JxdRun;
using testing::run_jxd;
using testing::slurp_file;
using testing::TempHome;
namespace fs = std::filesystem;

using namespace testing::login_process;

TEST(LoginProcess, LoginThroughTheProxyStoresEncryptedTokensThatStatusShowsAndLogoutClears) {
  Desk d;
  LoginProcess login(d.home, {"login", "--no-browser", "--client-id", std::string(kClientId)},
                     d.env());
  const std::string url = browse_url(login);
  ASSERT_TRUE(url.starts_with("https://acme.id.demo.test/authorize?")) << login.seen();

  // Nothing jxd opened can reach a program it starts: the login's callback listener, its
  // connections and the credential daemon's sockets are all close-on-exec.
  EXPECT_EQ(kestro::testing::inheritable_descriptors(login.pid()), std::vector<std::string>{});
  const std::string started = login.seen();
  const size_t pid_at = started.find("(pid ");
  ASSERT_NE(pid_at, std::string::npos) << started;
  const pid_t daemon = std::atoi(started.c_str() + pid_at + 5);
  ASSERT_GT(daemon, 0) << started;
  EXPECT_EQ(kestro::testing::inheritable_descriptors(daemon), std::vector<std::string>{});

  follow_as_browser(d, url);

  JxdRun done = login.finish();
  ASSERT_EQ(done.exit_code, 0) << done.out << done.err;
  EXPECT_TRUE(done.out.starts_with("Credential daemon started at: ")) << done.out;
  EXPECT_TRUE(
      done.out.ends_with("\nSuccessfully authenticated to your tenant.\nLogin successful.\n"))
      << done.out;

  // Discovery, then the code exchange, all through the proxy to the public name.
  ASSERT_EQ(d.stub.token_requests().size(), 1u);
  EXPECT_EQ(d.stub.token_requests()[0].at("grant_type"), "authorization_code");
  EXPECT_GE(d.stub.requests("/.well-known/openid-configuration"), 1u);
  for (const std::string& head : d.router.requests()) {
    EXPECT_TRUE(head.starts_with("CONNECT acme.id.demo.test:443 HTTP/1.1\r\n")) << head;
  }

  // The tokens are only in the encrypted store: the file is private and holds none of them, and
  // neither does any output or log line.
  const fs::path store = d.home.credential_dir() / "credentials.json";
  struct stat st {};
  ASSERT_EQ(::stat(store.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  std::string written = slurp_file(store);
  EXPECT_TRUE(written.starts_with("{\"key_id\":\"kestro_desktop_")) << written;
  std::string logs;
  for (const auto& entry : fs::recursive_directory_iterator(d.home.logs())) {
    if (entry.is_regular_file()) logs += slurp_file(entry.path());
  }
  const std::vector<std::string> secrets = d.stub.issued_secrets();
  ASSERT_FALSE(secrets.empty());
  for (const std::string& secret : secrets) {
    EXPECT_EQ(written.find(secret), std::string::npos);
    EXPECT_EQ(logs.find(secret), std::string::npos);
    EXPECT_EQ(done.out.find(secret), std::string::npos);
    EXPECT_EQ(done.err.find(secret), std::string::npos);
  }

  JxdRun status = d.jxd({"status"});
  EXPECT_NE(status.out.find("Your user credential will expire at "), std::string::npos)
      << status.out << status.err;

  JxdRun logout = d.jxd({"logout"});
  EXPECT_EQ(logout.exit_code, 0) << logout.err;
  EXPECT_EQ(logout.out, "You have been logged out.\n");
  JxdRun after = d.jxd({"status"});
  EXPECT_NE(after.out.find("Missing user credential.\n"), std::string::npos) << after.out;
}

// Without a desktop environment xdg-open runs $BROWSER in the foreground and returns when the
// browser ends. The browser here follows the URL to the callback (curl), lists what it holds,
// and then stays for a minute: the login ends as soon as the callback has been answered.
TEST(LoginProcess, AForegroundBrowserThroughXdgOpenDoesNotHoldTheLoginUp) {
  if (::access("/usr/bin/xdg-open", X_OK) != 0) GTEST_SKIP() << "needs xdg-open (xdg-utils)";
  Desk d;
  const fs::path browser = d.home.dir / "browser.sh", pid_file = d.home.dir / "browser.pid",
                 fds = d.home.dir / "browser.fds";
  std::ofstream(browser) << "#!/bin/sh\n"
                         << "ls -l /proc/self/fd >" << fds.string() << "\n"
                         << "/usr/bin/curl -sS -o /dev/null --max-time 30 -L --proxy "
                         << d.proxy_url() << " --noproxy 127.0.0.1 --cacert " << d.ca_file.string()
                         << " \"$1\" >&2\n"
                         << "echo $$ >" << pid_file.string() << ".tmp\n"
                         << "mv " << pid_file.string() << ".tmp " << pid_file.string() << "\n"
                         << "exec sleep 60\n";
  ::chmod(browser.c_str(), 0700);
  // xdg-open's generic mode: no desktop variable, no display; BROWSER is the browser.
  std::vector<std::string> env = d.env();
  env.push_back("BROWSER=" + browser.string());
  env.push_back("PATH=/usr/bin:/bin");
  LoginProcess login(d.home, {"login", "--client-id", std::string(kClientId)}, env);
  ASSERT_TRUE(login.line_until("Login successful.")) << login.seen() << login.err();
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - login.started()).count();
  EXPECT_EQ(login.exit_code_within_deadline(), 0) << login.seen() << login.err();
  std::printf("login with a foreground browser took %.2f s\n", seconds);
  EXPECT_EQ(login.seen().find("Could not automatically open a browser"), std::string::npos)
      << login.seen();

  // The browser still runs: the login did not wait for it.
  const std::string pid_text = slurp_file(pid_file);
  ASSERT_FALSE(pid_text.empty()) << "the browser wrote no pid";
  const pid_t pid = std::atoi(pid_text.c_str());
  EXPECT_EQ(::kill(pid, 0), 0) << "the browser ended before the login";
  ::kill(pid, SIGKILL);

  // The browser (and xdg-open before it) got the standard streams and nothing of jxd's.
  EXPECT_EQ(kestro::testing::listed_descriptors(slurp_file(fds)), (std::vector<int>{0, 1, 2}))
      << slurp_file(fds);
}

TEST(LoginProcess, SettingsDecideTheClientAndWorkloadClientsAreRefusedBeforeAnyDaemon) {
  Desk d;
  // No client id anywhere.
  JxdRun none = d.jxd({"login", "--no-browser"});
  EXPECT_EQ(none.exit_code, 1);
  EXPECT_EQ(none.err,
            "Error: You need to specify a login client ID. This will be provided by your Kestro "
            "admin.\n");
  // A workload client from the user's settings file.
  fs::create_directories(d.home.config());
  std::ofstream(d.home.config() / "Settings.json")
      << R"({"tenant":{"login_client_id":"kestro:prod:acme:identity:github_idtoken:repo"}})";
  JxdRun workload = d.jxd({"login", "--no-browser"});
  EXPECT_EQ(workload.exit_code, 1);
  EXPECT_TRUE(
      workload.err.starts_with("Error: You specified a client workload that is unsuitable "
                               "for login."))
      << workload.err;
  // Nothing was started: no socket in the per-user directory.
  EXPECT_FALSE(fs::exists(d.runtime / "kestro_desktop" / "credentiald"));
  // A broken settings file stops the login with the loader's message.
  std::ofstream(d.home.config() / "Settings.json") << "{";
  JxdRun broken = d.jxd({"login", "--no-browser", "--client-id", std::string(kClientId)});
  EXPECT_EQ(broken.exit_code, 1);
  EXPECT_TRUE(broken.err.starts_with("Error: Unable to read ")) << broken.err;
}

}  // namespace
}  // namespace kestro::desktop
