// `jxd login --no-browser` as a real process against the loopback OpenID provider, reached the
// way a user's machine reaches its tenant: by its public name ("acme.id.demo.test") through the
// HTTPS_PROXY variable (a CONNECT proxy that routes the name to the provider's loopback port) and
// trusting the provider's CA through SSL_CERT_FILE. curl plays the browser. Then `status` shows
// the stored credential, `logout` forgets it and `stop` ends the credential daemon.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "desktop/login/login_process_util.hpp"

namespace kestro::desktop {
namespace {
using testing::JxdRun;
using testing::run_jxd;
using testing::run_program;
using testing::slurp_file;
using testing::TempHome;
namespace fs = std::filesystem;

using namespace testing::login_process;

TEST(LoginProcess, LoginThroughTheProxyStoresEncryptedTokensThatStatusShowsAndLogoutClears) {
  Desk d;
  LoginProcess login(d.home, {"login", "--no-browser", "--client-id", std::string(kClientId)},
                     d.env());
  std::string url;
  while (auto line = login.line()) {
    if (line->starts_with("Browse to: ")) {
      url = line->substr(11);
      break;
    }
  }
  ASSERT_TRUE(url.starts_with("https://acme.id.demo.test/authorize?")) << login.seen();

  // The browser: the provider through the same proxy, the callback on loopback directly.
  JxdRun browser =
      run_program(d.home, "/usr/bin/curl",
                  {"-sS", "-o", "/dev/null", "-w", "%{http_code}", "-L", "--proxy", d.proxy_url(),
                   "--noproxy", "127.0.0.1", "--cacert", d.ca_file.string(), url});
  EXPECT_EQ(browser.exit_code, 0) << browser.err;
  EXPECT_EQ(browser.out, "200");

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
