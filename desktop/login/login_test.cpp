// The login and logout commands against the real credential daemon (in this process, keeping its
// credentials in the encrypted store) and a recording proxy daemon on the per-user sockets, with
// the loopback OpenID Connect stub; curl plays the browser, following the printed URL.

#include <cstdio>
#include <fstream>
#include <future>
#include <mutex>
#include <stdexcept>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "desktop/daemons/credential_daemon.hpp"
#include "desktop/store/credential_store.hpp"
#include "desktop/ipc/daemon_clients.hpp"
#include "desktop/ipc/ipc.hpp"
#include "desktop/ipc/ipc_messages.hpp"
#include "desktop/login/login.hpp"
#include "desktop/common/report.hpp"
#include "desktop/daemons/openid_refresher.hpp"
#include "base/runtime.hpp"
#include "testing/fake_clocks.hpp"
#include "testing/waiting.hpp"
#include "testing/log_capture.hpp"
#include "oidc/oidc_stub.hpp"
#include "testing/test_ca.hpp"

namespace kestro::desktop {
namespace {

namespace asio = boost::asio;
using kestro::testing::FakeClocks;
using kestro::testing::OidcStub;
using kestro::testing::OidcStubBehaviour;
using kestro::testing::TempDir;

constexpr int64_t kNow = 1772323200;
constexpr std::string_view kClientId = "kestro:prod:acme:user_identity:oidc:login";

std::string run_command(const std::string& command) {
  FILE* pipe = ::popen((command + " 2>&1").c_str(), "r");
  std::string out;
  char buffer[4096];
  size_t n = 0;
  while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, n);
  ::pclose(pipe);
  return out;
}

// The command's output; on "Browse to: <url>" the user's browser (curl) follows the URL.
class BrowsingOutput final : public OutputWriting {
 public:
  explicit BrowsingOutput(std::string ca_file) : ca_file_(std::move(ca_file)) {}
  ~BrowsingOutput() override {
    for (auto& t : browsers_) t.join();
  }
  Status write(std::string_view text) override {
    std::lock_guard lock(mutex_);
    text_ += text;
    constexpr std::string_view kBrowse = "Browse to: ";
    if (text.starts_with(kBrowse)) {
      std::string url(text.substr(kBrowse.size()));
      url = url.substr(0, url.find('\n'));
      browsers_.emplace_back([this, url] {
        std::string page =
            run_command("curl -sS -L --max-time 20 --cacert " + ca_file_ + " '" + url + "'");
        std::lock_guard lock(mutex_);
        pages_ += page;
        ++finished_;
      });
    }
    return {};
  }
  Status flush() override { return {}; }
  // Whether a browser was started and has finished.
  bool browsed() {
    std::lock_guard lock(mutex_);
    return finished_ > 0;
  }
  std::string text() {
    std::lock_guard lock(mutex_);
    return text_;
  }
  std::string pages() {
    for (auto& t : browsers_) t.join();
    browsers_.clear();
    std::lock_guard lock(mutex_);
    return pages_;
  }

 private:
  std::string ca_file_;
  std::mutex mutex_;
  std::string text_;
  std::string pages_;
  size_t finished_ = 0;
  std::vector<std::thread> browsers_;
};

class FakeLauncher final : public DaemonLaunching {
 public:
  asio::awaitable<Status> ensure_credential_daemon(const std::filesystem::path&,
                                                   const DesktopPaths&,
                                                   OutputWriting& out) override {
    co_return out.write("The credential daemon is already running (pid: 1)\n");
  }
  asio::awaitable<Status> ensure_proxy_daemon(const std::filesystem::path&, uint16_t port,
                                              const DesktopPaths&) override {
    std::lock_guard lock(mutex);
    proxy_ports.push_back(port);
    co_return Status{};
  }
  std::mutex mutex;
  std::vector<uint16_t> proxy_ports;
};

class LoginTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::filesystem::create_directories(dir_.path() / "ipc");
    ::chmod((dir_.path() / "ipc").c_str(), 0700);
    paths_ = std::make_shared<DesktopPaths>(dir_.path() / "etc", dir_.path() / "data" / "Config",
                                            dir_.path() / "data" / "Logs", dir_.path() / "data",
                                            dir_.path() / "ipc");
    ca_file_ = dir_.write("ca.pem", stub_.ca_pem());
    storage_ = std::make_shared<EncryptedJsonFile>(paths_->user_config_dir() / "credentials.json",
                                                   FileKeyStore(dir_.path() / "data" / "KeyStore"));
    thread_ = std::thread([this] { io_.run(); });
  }
  void TearDown() override {
    // The credential daemon is shut down as in production and runs to its end: a task of it left
    // parked on the fake clocks would hold them (and itself) for ever, which LeakSanitizer
    // reports.
    if (daemon_.valid()) {
      auto stopped =
          asio::co_spawn(io_,
                         shutdown_credential_daemon(paths_->ipc_pipe_path(kCredentialDaemonPipe),
                                                    std::make_shared<FakeClocks>()),
                         asio::use_future);
      EXPECT_EQ(stopped.wait_for(kestro::testing::kWaitLimit), std::future_status::ready);
      EXPECT_EQ(daemon_.wait_for(kestro::testing::kWaitLimit), std::future_status::ready);
    }
    // A login's callback server stops a while after its last page, on the fake clocks: that wait
    // comes due here (a login that failed early has not moved the clocks past it).
    daemon_clocks_->advance(Duration::from_secs(3600));
    guard_.reset();
    io_.stop();
    thread_.join();
  }

  http::ClientSettings http_settings() {
    http::ClientSettings s;
    s.extra_root_pems = {stub_.ca_pem()};
    s.proxy = http::ProxyMatcher();
    return s;
  }

  void start_credential_daemon() {
    CredentialDaemonOptions options;
    options.storage = storage_;
    options.paths = paths_;
    options.own_pipe = paths_->ipc_pipe_path(kCredentialDaemonPipe);
    options.clocks = daemon_clocks_;
    const std::string issuer = stub_.issuer();
    options.refresher = std::make_shared<OpenIdRefresher>(
        [issuer](const std::string&) { return issuer; }, http_settings());
    daemon_ = asio::co_spawn(io_, run_credential_daemon(std::move(options)), asio::use_future);
    // The bind runs on the io thread.
    kestro::testing::wait_until(
        [&] { return std::filesystem::exists(paths_->ipc_pipe_path(kCredentialDaemonPipe)); },
        "the credential daemon's socket");
  }

  // A proxy daemon that records every message and reports one listening port.
  void start_proxy_daemon() {
    auto listener = IpcListener::bind(io_.get_executor(), paths_->ipc_pipe_path(kProxyDaemonPipe));
    ASSERT_TRUE(listener) << listener.error().message();
    std::shared_ptr<IpcListener> shared = std::move(*listener);
    proxy_listener_ = shared;
    asio::co_spawn(
        io_,
        [](std::shared_ptr<IpcListener> listener, LoginTest* self) -> asio::awaitable<void> {
          Status served = co_await listener->serve(
              [self](std::string line) -> asio::awaitable<Result<IpcLineReply>> {
                {
                  std::lock_guard lock(self->proxy_mutex_);
                  self->proxy_lines_.push_back(line);
                }
                IpcLineReply reply;
                if (line.find("DaemonStatusReq") != std::string::npos) {
                  reply.lines.push_back(to_json_text(
                      ProxyDaemonServerMsg{ProxyDaemonServerMsg::DaemonStatusResp{ProxyDaemonStatus{
                          7, {{8123, "http"}, {9000, "second"}}, std::nullopt}}}));
                }
                co_return reply;
              });
          (void)served;
        }(shared, this),
        asio::detached);
  }

  std::vector<std::string> proxy_lines() {
    std::lock_guard lock(proxy_mutex_);
    return proxy_lines_;
  }

  LoginContext context(bool no_browser = true) {
    auto made = validate_login_settings(std::string(kClientId), std::string("example.test"), paths_,
                                        no_browser, nullptr);
    if (!made) throw std::runtime_error("login settings: " + format_error_chain(made.error()));
    return std::move(*made);
  }

  // Runs the login on the fake clocks; once the browser (curl) is done, the clocks are moved on
  // to each sleep that ends within a second: the login's poll of the result and the proxy
  // restart's wait come due, never a time limit (an IPC request's 5 s) however slowly the
  // daemons answer on a loaded machine.
  Status login(BrowsingOutput& out, std::string answer = "") {
    LoginEnvironment env;
    env.clocks = daemon_clocks_;
    env.daemons = launcher_;
    const std::string issuer = stub_.issuer();
    env.issuer_for = [issuer](const types::Tenancy&) { return issuer; };
    env.http_settings = http_settings();
    env.executable_path = [] { return Result<std::filesystem::path>("/usr/bin/jxd"); };
    answer_file_ = dir_.write("answer", answer);
    input_ = std::fopen(answer_file_.c_str(), "r");
    env.input = input_;
    auto future =
        asio::co_spawn(io_, login_command(context(), out, std::move(env)), asio::use_future);
    kestro::testing::wait_until(
        [&] { return future.wait_for(std::chrono::milliseconds(10)) == std::future_status::ready; },
        "the login to end",
        [&] {
          if (!out.browsed()) return;
          auto next = daemon_clocks_->next_sleep_ends_in();
          if (next && *next <= Duration::from_secs(1)) daemon_clocks_->advance(*next);
        });
    Status status = future.get();
    std::fclose(input_);
    return status;
  }

  // On clocks of its own that never move: the IPC limits of the logout never end it, the wait
  // limit of the test does.
  Status logout(OutputWriting& out) {
    auto future = asio::co_spawn(io_, logout_command(paths_, out, std::make_shared<FakeClocks>()),
                                 asio::use_future);
    kestro::testing::wait_until(
        [&] { return future.wait_for(std::chrono::milliseconds(10)) == std::future_status::ready; },
        "the logout to end", [] {});
    return future.get();
  }

  std::optional<KestroIdpBrokeredStoredCredentials> stored() {
    auto loaded = storage_->load();
    EXPECT_TRUE(loaded);
    if (!loaded || !*loaded) return std::nullopt;
    return std::get<KestroIdpBrokeredStoredCredentials>((*loaded)->value);
  }

  void pre_store(std::string stack_domain) {
    ASSERT_TRUE(storage_->store([stack_domain](auto) {
      return std::optional(StoredCredentials{KestroIdpBrokeredStoredCredentials{
          "kestro:prod:other:user_identity:oidc:login", stack_domain, "old-access",
          "2026-03-01T01:00:00+00:00", "old-refresh"}});
    }));
  }

  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> guard_{io_.get_executor()};
  std::shared_ptr<FakeClocks> daemon_clocks_ = std::make_shared<FakeClocks>();
  OidcStub stub_{kNow};
  TempDir dir_;
  std::shared_ptr<DesktopPaths> paths_;
  std::filesystem::path ca_file_;
  std::filesystem::path answer_file_;
  std::FILE* input_ = nullptr;
  std::shared_ptr<EncryptedJsonFile> storage_;
  std::shared_ptr<FakeLauncher> launcher_ = std::make_shared<FakeLauncher>();
  std::future<Status> daemon_;
  std::shared_ptr<IpcListener> proxy_listener_;
  std::mutex proxy_mutex_;
  std::vector<std::string> proxy_lines_;
  std::thread thread_;
};

TEST(LoginSettings, ClientIdChecks) {
  struct Case {
    std::optional<std::string> client_id;
    std::optional<std::string> stack_domain;
    std::string error;  // empty: accepted
    std::string expected_domain;
  };
  const Case cases[] = {
      {std::nullopt, std::nullopt,
       "You need to specify a login client ID. This will be provided by your Kestro admin.", ""},
      {"not-a-client-id", std::nullopt, "Failed to parse client ID", ""},
      {"kestro:prod:acme:identity:github_idtoken:repo", std::nullopt,
       "You specified a client workload that is unsuitable for login. Consult with your Kestro "
       "admin for the appropriate user access client ID they intend you to use.",
       ""},
      {"kestro:prod:acme:user_identity:oidc:x", std::nullopt, "", std::string(kDefaultStackDomain)},
      {"kestro:prod:acme:user_identity:saml:x", std::string("stack.example"), "", "stack.example"},
  };
  for (const auto& c : cases) {
    auto made = validate_login_settings(c.client_id, c.stack_domain, nullptr, true, nullptr);
    if (c.error.empty()) {
      ASSERT_TRUE(made) << made.error().message();
      EXPECT_EQ(made->tenancy.tenant, "acme");
      EXPECT_EQ(made->tenancy.stack_domain, c.expected_domain);
    } else {
      ASSERT_FALSE(made);
      EXPECT_EQ(made.error().message(), c.error);
    }
  }
  auto huge = expires_at_from(SystemTime{}, 9223372036854776ull);
  EXPECT_FALSE(huge);
  auto max_ok = expires_at_from(SystemTime{}, 3600);
  ASSERT_TRUE(max_ok);
}

// Runtime::block_on needs a default-constructible result.
asio::awaitable<std::optional<Result<LoginContext>>> prepare_login(
    LoginArgs args, std::shared_ptr<const DesktopPaths> paths, EnvSnapshot env) {
  auto made = co_await validate_login_args(std::move(args), std::move(paths), std::move(env));
  co_return std::optional<Result<LoginContext>>(std::move(made));
}

// The preparation reads every layer: the options are the command-line layer, so the managed
// settings override them, and the environment gives what neither sets.
TEST(LoginSettings, LayersDecideClientAndStack) {
  TempDir dir;
  auto paths = std::make_shared<const DesktopPaths>(dir.path() / "system", dir.path() / "user",
                                                    dir.path() / "logs", dir.path() / "data",
                                                    dir.path() / "ipc");
  std::filesystem::create_directories(paths->system_config_dir());
  std::filesystem::create_directories(paths->user_config_dir());
  const std::string managed = (paths->system_config_dir() / "ManagedSettings.json").string();
  const std::string user = (paths->user_config_dir() / "Settings.json").string();
  struct Case {
    std::string name;
    LoginArgs args;
    EnvSnapshot env;
    std::string managed_text, user_text;
    std::string tenant, stack_domain;  // tenant empty: the error below
    std::string error;
  };
  const std::string other = "kestro:prod:other:user_identity:saml:x";
  const Case cases[] = {
      {"option only",
       {std::nullopt, std::string(kClientId), true},
       {},
       "",
       "",
       "acme",
       std::string(kDefaultStackDomain),
       ""},
      {"managed beats the options",
       {std::string("cli.example"), std::string(kClientId), true},
       {},
       R"({"tenant":{"login_client_id":")" + other + R"(","stack_domain":"managed.example"}})",
       "",
       "other",
       "managed.example",
       ""},
      {"options beat the environment and the user's file",
       {std::string("cli.example"), std::string(kClientId), true},
       {{"KESTRO_STACK_DOMAIN", "env.example"}, {"KESTRO_DESKTOP_USER_LOGIN_CLIENT_ID", other}},
       "",
       R"({"tenant":{"stack_domain":"user.example"}})",
       "acme",
       "cli.example",
       ""},
      {"environment beats the user's file",
       {std::nullopt, std::nullopt, true},
       {{"KESTRO_DESKTOP_USER_LOGIN_CLIENT_ID", other}},
       "",
       R"({"tenant":{"login_client_id":")" + std::string(kClientId) +
           R"(","stack_domain":"user.example"}})",
       "other",
       "user.example",
       ""},
      {"nothing anywhere",
       {},
       {},
       "",
       "",
       "",
       "",
       "You need to specify a login client ID. This will be provided by your Kestro admin."},
      {"broken user file",
       {std::nullopt, std::string(kClientId), true},
       {},
       "",
       "{",
       "",
       "",
       "Unable to read " + user},
  };
  auto runtime = std::move(*Runtime::create());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(managed);
    std::filesystem::remove(user);
    if (!c.managed_text.empty()) std::ofstream(managed) << c.managed_text;
    if (!c.user_text.empty()) std::ofstream(user) << c.user_text;
    auto prepared = runtime->block_on(prepare_login(c.args, paths, c.env));
    ASSERT_TRUE(prepared);
    auto& made = *prepared;
    if (!c.error.empty()) {
      ASSERT_FALSE(made);
      EXPECT_EQ(made.error().message(), c.error);
      continue;
    }
    ASSERT_TRUE(made) << format_error_chain(made.error());
    EXPECT_EQ(made->tenancy.tenant, c.tenant);
    EXPECT_EQ(made->tenancy.stack_domain, c.stack_domain);
    EXPECT_TRUE(made->no_browser);
  }
}

TEST_F(LoginTest, LoginStoresTokensRefreshRunsBeforeExpiryAndLogoutReachesBothDaemons) {
  kestro::testing::LogCapture logs;
  start_credential_daemon();
  start_proxy_daemon();
  BrowsingOutput out(ca_file_.string());
  Status status = login(out);
  ASSERT_TRUE(status) << format_error_chain(status.error()) << "\n" << out.text();
  const std::string text = out.text();
  EXPECT_TRUE(text.starts_with("The credential daemon is already running (pid: 1)\nBrowse to: " +
                               stub_.issuer() + "/authorize?response_type=code"))
      << text;
  EXPECT_NE(text.find("\n\nSuccessfully authenticated to your tenant.\nLogin successful.\n"),
            std::string::npos)
      << text;
  EXPECT_EQ(text.find("changing tenants"), std::string::npos);
  EXPECT_NE(out.pages().find("Your application has been given permissions"), std::string::npos);

  auto secrets = stub_.issued_secrets();
  ASSERT_EQ(secrets.size(), 2u);
  auto credentials = stored();
  ASSERT_TRUE(credentials);
  EXPECT_EQ(credentials->oauth_client_id, kClientId);
  EXPECT_EQ(credentials->stack_domain, "example.test");
  EXPECT_EQ(credentials->access_token, secrets[0]);
  EXPECT_EQ(credentials->refresh_token, secrets[1]);
  EXPECT_TRUE(credentials->expires_at.ends_with("+00:00")) << credentials->expires_at;

  // The refresh task renews the token before it expires, on the daemon's (fake) clock.
  daemon_clocks_->wait_until_sleeping(1);
  const size_t before = stub_.token_requests().size();
  daemon_clocks_->advance(Duration::from_secs(2880));
  // The refresh runs on the io thread.
  kestro::testing::wait_until([&] { return stored()->access_token != secrets[0]; },
                              "the refreshed token in the store");
  auto requests = stub_.token_requests();
  ASSERT_EQ(requests.size(), before + 1);
  EXPECT_EQ(requests.back().at("grant_type"), "refresh_token");
  EXPECT_EQ(requests.back().at("refresh_token"), secrets[1]);
  secrets = stub_.issued_secrets();
  ASSERT_EQ(secrets.size(), 4u);
  EXPECT_EQ(stored()->access_token, secrets[2]);
  EXPECT_EQ(stored()->refresh_token, secrets[3]);

  // Logout: the credential daemon clears the store and tells the proxy daemon.
  BrowsingOutput logout_out(ca_file_.string());
  Status logged_out = logout(logout_out);
  ASSERT_TRUE(logged_out) << format_error_chain(logged_out.error());
  EXPECT_EQ(logout_out.text(), "You have been logged out.\n");
  EXPECT_FALSE(stored());
  bool proxy_told = false;
  for (const auto& line : proxy_lines()) proxy_told = proxy_told || line == R"("Logout")";
  EXPECT_TRUE(proxy_told);

  // No token of the login or the refresh in any log line, output or file but the store's.
  const std::string credentials_file = paths_->user_config_dir() / "credentials.json";
  std::vector<std::string> haystacks = logs.lines();
  haystacks.push_back(text);
  haystacks.push_back(logout_out.text());
  for (const auto& entry : std::filesystem::recursive_directory_iterator(dir_.path())) {
    if (!entry.is_regular_file() || entry.path() == credentials_file) continue;
    std::ifstream in(entry.path(), std::ios::binary);
    haystacks.emplace_back(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  {
    std::ifstream in(credentials_file, std::ios::binary);
    haystacks.emplace_back(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  for (const auto& secret : secrets) {
    // The whole token, and its signature alone (what a log would show of a cut-off token).
    const std::string signature = secret.substr(secret.rfind('.') + 1);
    for (const auto& hay : haystacks) {
      EXPECT_EQ(hay.find(secret), std::string::npos) << hay.substr(0, 200);
      EXPECT_EQ(hay.find(signature), std::string::npos) << hay.substr(0, 200);
    }
  }
  ASSERT_GT(logs.lines().size(), 0u);
}

TEST_F(LoginTest, TenantChangeAsksSignsOutAndRestartsTheProxy) {
  pre_store("other.example");
  start_credential_daemon();
  start_proxy_daemon();
  BrowsingOutput out(ca_file_.string());
  Status status = login(out, " Y \n");
  ASSERT_TRUE(status) << format_error_chain(status.error()) << "\n" << out.text();
  EXPECT_NE(out.text().find("You are changing tenants from:\nCurrent: other @ other.example\n"
                            "    New: acme @ example.test\n\nThis will log you out and restart "
                            "the proxy.\nContinue? (y/n)\n"),
            std::string::npos)
      << out.text();
  auto lines = proxy_lines();
  bool status_asked = false;
  bool shut_down = false;
  for (const auto& line : lines) {
    status_asked = status_asked || line.find("DaemonStatusReq") != std::string::npos;
    shut_down = shut_down || line.find("ShutdownCmd") != std::string::npos;
  }
  EXPECT_TRUE(status_asked);
  EXPECT_TRUE(shut_down);
  std::lock_guard lock(launcher_->mutex);
  EXPECT_EQ(launcher_->proxy_ports, std::vector<uint16_t>{8123});
  EXPECT_EQ(stored()->stack_domain, "example.test");
}

TEST_F(LoginTest, DeclinedTenantChangeChangesNothing) {
  pre_store("other.example");
  start_credential_daemon();
  start_proxy_daemon();
  BrowsingOutput out(ca_file_.string());
  Status status = login(out, "yes\n");
  ASSERT_TRUE(status) << format_error_chain(status.error());
  EXPECT_TRUE(out.text().ends_with("Continue? (y/n)\nLogin cancelled\n")) << out.text();
  EXPECT_EQ(stored()->stack_domain, "other.example");
  EXPECT_EQ(out.text().find("Browse to:"), std::string::npos);
  EXPECT_EQ(stub_.requests("/authorize"), 0u);
}

TEST_F(LoginTest, MissingRefreshTokenStoresNothing) {
  start_credential_daemon();
  OidcStubBehaviour behaviour;
  behaviour.include_refresh_token = false;
  stub_.set_behaviour(behaviour);
  BrowsingOutput out(ca_file_.string());
  Status status = login(out);
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error().message(), "Your Kestro tenant did not return a refresh token.");
  EXPECT_TRUE(out.text().ends_with("Successfully authenticated to your tenant.\n"));
  EXPECT_FALSE(std::filesystem::exists(paths_->user_config_dir() / "credentials.json") &&
               stored().has_value());
}

// A code exchange that the tenant refuses ends the login with the exchange's error, shown once.
TEST_F(LoginTest, AFailedCodeExchangeIsReportedOnce) {
  start_credential_daemon();
  OidcStubBehaviour behaviour;
  behaviour.token_status = 400;
  stub_.set_behaviour(behaviour);
  BrowsingOutput out(ca_file_.string());
  Status status = login(out);
  ASSERT_FALSE(status);
  const std::string& message = status.error().message();
  ASSERT_TRUE(message.starts_with("The login failed: ")) << message;
  const std::string cause = message.substr(std::string_view("The login failed: ").size());
  ASSERT_FALSE(cause.empty());
  const std::string report = error_report(status.error());
  size_t seen = 0;
  for (size_t at = report.find(cause); at != std::string::npos; at = report.find(cause, at + 1))
    ++seen;
  EXPECT_EQ(seen, 1u) << report;
  EXPECT_FALSE(stored().has_value());
}

TEST_F(LoginTest, LogoutWithoutDaemonFailsWithTheConnectionError) {
  BrowsingOutput out(ca_file_.string());
  Status status = logout(out);
  ASSERT_FALSE(status);
  EXPECT_EQ(out.text(), "");
}

}  // namespace
}  // namespace kestro::desktop
