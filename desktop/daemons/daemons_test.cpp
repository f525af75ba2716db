// Both daemons in-process on one io_context with fake clocks: the credential daemon's requests,
// the token push to the proxy daemon, a logout reaching both, the refresh task, the proxy
// daemon's token provider, and the busy socket.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <netinet/in.h>
#include <sys/un.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <filesystem>
#include <future>
#include <stdexcept>

#include "controlplane/transport/connection_status.hpp"
#include "controlplane/tokens/test_tokens.hpp"
#include "credentials/caches.hpp"
#include "desktop/daemons/credential_daemon.hpp"
#include "desktop/ipc/daemon_clients.hpp"
#include "desktop/daemons/daemon_startup.hpp"
#include "desktop/common/datetime.hpp"
#include "desktop/ipc/ipc_client.hpp"
#include "desktop/daemons/proxy_daemon.hpp"
#include "http/proxy_matcher.hpp"
#include "testing/fake_clocks.hpp"
#include "testing/log_capture.hpp"
#include "testing/run_awaitable.hpp"
#include "testing/waiting.hpp"

namespace kestro::desktop {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using controlplane::test_tokens::kNow;
using controlplane::test_tokens::unsigned_token;

// An identity-provider token of `tenant` under example.test, expiring `exp` (Unix seconds).
std::string idp_token(std::string_view tenant, int64_t exp, std::string_view marker = "a") {
  return unsigned_token(R"({"alg":"RS256","typ":"JWT"})",
                        fmt::format(R"({{"iss":"https://{}.id.example.test","exp":{},"m":"{}"}})",
                                    tenant, exp, marker));
}

KestroIdpBrokeredCredentials brokered(std::string_view tenant, std::string token, int64_t exp) {
  return KestroIdpBrokeredCredentials{fmt::format("kestro:s:{}:user_identity:oidc:u1", tenant),
                                      "example.test", std::move(token),
                                      SystemTime(std::chrono::seconds(exp)), "refresh-1"};
}

class DaemonsInProcess : public ::testing::Test {
 protected:
  DaemonsInProcess() {
    char tmpl[] = "/tmp/jxd-inproc-XXXXXX";
    root_ = mkdtemp(tmpl);
    paths_ = std::make_shared<DesktopPaths>(root_ / "etc", root_ / "config", root_ / "logs",
                                            root_ / "data", root_ / "ipc");
    EXPECT_TRUE(ensure_private_directory(paths_->ipc_dir()));
    clocks_ = std::make_shared<testing::FakeClocks>();
  }
  ~DaemonsInProcess() override {
    // Stop what still runs and let each daemon wind down to its end: a task left parked on the
    // fake clocks would hold them (and itself) for ever, which LeakSanitizer reports.
    for (const char* name : {"proxyd", "credentiald"}) {
      if (fs::exists(paths_->ipc_pipe_path(name))) send_shutdown(name);
    }
    for (auto* done : {&proxy_done_, &credential_done_}) {
      if (done->valid()) {
        pump_until(
            [&] { return done->wait_for(std::chrono::seconds(0)) == std::future_status::ready; });
      }
    }
    // What the daemons' ends set off (their tasks' last steps, each a posted resumption); only
    // after the fixture's own daemons: a test's own fakes are gone by now.
    for (int i = 0; daemons_started_ && i < 16; ++i) {
      io_.restart();
      if (io_.poll() == 0) break;
    }
    clocks_.reset();
    io_.stop();
    fs::remove_all(root_);
  }

  // Runs the io_context until `done` holds (socket I/O takes real time; no timer is waited for).
  template <class Pred>
  bool pump_until(Pred done) {
    const auto deadline = std::chrono::steady_clock::now() + kestro::testing::kWaitLimit;
    while (!done() && std::chrono::steady_clock::now() < deadline) {
      if (io_.stopped()) io_.restart();
      io_.run_one_for(std::chrono::milliseconds(10));
    }
    return done();
  }
  template <class T>
  T await(asio::awaitable<T> task) {
    auto f = asio::co_spawn(io_, std::move(task), asio::use_future);
    EXPECT_TRUE(pump_until(
        [&] { return f.wait_for(std::chrono::seconds(0)) == std::future_status::ready; }));
    return f.get();
  }
  void send_shutdown(const char* name) {
    const fs::path path = paths_->ipc_pipe_path(name);
    const bool cred = std::string_view(name) == "credentiald";
    auto f = asio::co_spawn(
        io_,
        [](fs::path p, std::shared_ptr<const Clocks> c, bool cred) -> asio::awaitable<Status> {
          if (cred) co_return co_await shutdown_credential_daemon(p, c);
          co_return co_await shutdown_proxy_daemon(p, c);
        }(path, clocks_, cred),
        asio::use_future);
    pump_until([&] { return f.wait_for(std::chrono::seconds(0)) == std::future_status::ready; });
  }

  // Starts the credential daemon; true once it reported Started.
  bool start_credential_daemon(
      std::optional<StoredCredentials> initial,
      std::shared_ptr<OpenIdTokenRefreshing> refresher = nullptr,
      std::function<void(std::shared_ptr<InMemoryCredentialStorage>)> on_storage = nullptr) {
    storage_ = std::make_shared<InMemoryCredentialStorage>(std::move(initial));
    if (on_storage) on_storage(storage_);
    auto startup = std::make_shared<CredentialStartupSender>(io_.get_executor(), 1);
    CredentialDaemonOptions o{storage_, paths_,  paths_->ipc_pipe_path(kCredentialDaemonPipe),
                              0.8,      startup, std::move(refresher),
                              clocks_};
    credential_done_ = asio::co_spawn(io_, run_credential_daemon(o), asio::use_future);
    daemons_started_ = true;
    return pump_until([&] { return startup->ready(); });
  }
  bool start_proxy_daemon(ProxyDaemonCollaborators collaborators = {}) {
    auto startup = std::make_shared<ProxyStartupSender>(io_.get_executor(), 1);
    ProxyDaemonOptions o;
    o.own_pipe = paths_->ipc_pipe_path(kProxyDaemonPipe);
    o.paths = paths_;
    o.startup = startup;
    o.http_proxy_port = 0;  // any free port
    collaborators.proxy_matcher = http::ProxyMatcher();
    o.collaborators = std::move(collaborators);
    o.clocks = clocks_;
    o.on_token_provider = [this](auto p) { tokens_ = p; };
    proxy_done_ = asio::co_spawn(io_, run_proxy_daemon(std::move(o)), asio::use_future);
    daemons_started_ = true;
    return pump_until([&] { return startup->ready(); });
  }

  template <class F>
  auto with_credential_daemon(F f) {
    const fs::path path = paths_->ipc_pipe_path(kCredentialDaemonPipe);
    return await(
        [](fs::path p, std::shared_ptr<const Clocks> c,
           F f) -> asio::awaitable<decltype(f(std::declval<IpcConnection&>()).await_resume())> {
          auto connection = co_await connect_to_credential_daemon(p, c);
          if (!connection)
            throw std::runtime_error("no connection to the credential daemon: " +
                                     format_error_chain(connection.error()));
          co_return co_await f(**connection);
        }(path, clocks_, std::move(f)));
  }

  fs::path root_;
  asio::io_context io_;
  std::shared_ptr<DesktopPaths> paths_;
  std::shared_ptr<testing::FakeClocks> clocks_;
  std::shared_ptr<InMemoryCredentialStorage> storage_;
  std::shared_ptr<ProxyDaemonTokenProvider> tokens_;
  std::future<Status> credential_done_, proxy_done_;
  bool daemons_started_ = false;
};

std::string token_text(const Result<std::optional<controlplane::CloudAccessToken>>& r) {
  if (!r) return "error: " + r.error().message();
  if (!*r) return "none";
  return (*r)->access_token();
}

TEST_F(DaemonsInProcess, PushedTokensReachTheProxyDaemonAndALogoutReachesBoth) {
  testing::LogCapture logs(log::LevelFilter::Debug);
  const int64_t exp = kNow + 3600;
  const std::string first = idp_token("tenant-7", exp, "first");
  ASSERT_TRUE(start_credential_daemon(to_stored(brokered("tenant-7", first, exp))));

  // The command queue stand-in records the token of every control-plane call it makes.
  auto calls = std::make_shared<std::vector<std::string>>();
  ProxyDaemonCollaborators c;
  c.run_command_queue =
      [calls](std::shared_ptr<controlplane::TokenProviding> tokens,
              std::shared_ptr<CommandQueueControl> control) -> asio::awaitable<Status> {
    while (true) {
      calls->push_back(token_text(co_await tokens->try_get_token()));
      auto [ec, stop] = co_await control->async_receive(asio::as_tuple(asio::use_awaitable));
      if (ec || stop) co_return Status{};
    }
  };
  ASSERT_TRUE(start_proxy_daemon(c));
  // The proxy daemon asked the credential daemon for the stored token.
  ASSERT_TRUE(pump_until([&] { return calls->size() == 1; })) << logs.text();
  EXPECT_EQ((*calls)[0], first);

  // A login of the same tenancy: the new token is pushed and the next call carries it; the
  // command queue is not restarted.
  const std::string second = idp_token("tenant-7", exp + 60, "second");
  const KestroIdpBrokeredCredentials second_set = brokered("tenant-7", second, exp + 60);
  Status stored = with_credential_daemon(
      [&](IpcConnection& conn) { return store_kestro_idp_brokered_credentials(conn, second_set); });
  ASSERT_TRUE(stored) << stored.error().message();
  ASSERT_TRUE(pump_until([&] { return tokens_->current_token().value_or("") == second; }));
  EXPECT_EQ(token_text(await(tokens_->try_get_token())), second);
  EXPECT_EQ(calls->size(), 1u);

  // Another tenant: the command queue restarts and its next call carries the new token.
  const std::string third = idp_token("tenant-8", exp, "third");
  const KestroIdpBrokeredCredentials third_set = brokered("tenant-8", third, exp);
  stored = with_credential_daemon(
      [&](IpcConnection& conn) { return store_kestro_idp_brokered_credentials(conn, third_set); });
  ASSERT_TRUE(stored);
  ASSERT_TRUE(pump_until([&] { return calls->size() == 2; }));
  EXPECT_EQ((*calls)[1], third);

  // A logout clears the store, reaches the proxy daemon and the refresh task.
  Status out = with_credential_daemon([](IpcConnection& conn) { return request_logout(conn); });
  EXPECT_TRUE(out) << out.error().message();
  ASSERT_TRUE(pump_until(
      [&] { return tokens_->auth_state().kind == ProxyDaemonAuthState::Kind::LoggedOut; }));
  EXPECT_EQ(token_text(await(tokens_->try_get_token())), "none");
  EXPECT_FALSE(*storage_->load());
  ASSERT_TRUE(pump_until([&] {
    return logs.text().find("Received logout. Transitioning to Unauthenticated state") !=
           std::string::npos;
  }));
  EXPECT_NE(logs.text().find("Received logout notification."), std::string::npos);
  // No token text ever reaches a log line.
  for (const std::string& t : {first, second, third})
    EXPECT_EQ(logs.text().find(t), std::string::npos);

  // Shutdown ends both daemon mains with success.
  send_shutdown("proxyd");
  send_shutdown("credentiald");
  ASSERT_TRUE(pump_until([&] {
    return proxy_done_.wait_for(std::chrono::seconds(0)) == std::future_status::ready &&
           credential_done_.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
  }));
  EXPECT_TRUE(proxy_done_.get());
  EXPECT_TRUE(credential_done_.get());
}

// The directive cache's purge task runs under the daemon: a pass at start, then one every 300 s.
TEST_F(DaemonsInProcess, TheDirectiveCacheGarbageCollectorPurgesAtStartAndEveryFiveMinutes) {
  auto cache = credentials::make_directive_cache(clocks_);
  const SystemTime now = clocks_->wall_now();
  auto insert = [&](std::string key, SystemTime expiry) {
    await([](credentials::SharedDirectiveCache cache, std::string key,
             SystemTime expiry) -> asio::awaitable<void> {
      auto guard = co_await cache->write();
      guard->insert(std::move(key), std::make_shared<const directive::AgentProxyDirective>(),
                    expiry);
    }(cache, std::move(key), expiry));
  };
  auto stored = [&] {
    return await([](credentials::SharedDirectiveCache cache) -> asio::awaitable<size_t> {
      auto guard = co_await cache->read();
      co_return guard->len();
    }(cache));
  };
  insert("expired", now - std::chrono::seconds(1));
  insert("later", now + std::chrono::seconds(100));
  ProxyDaemonCollaborators c;
  c.directive_cache = cache;
  ASSERT_TRUE(start_proxy_daemon(c));
  ASSERT_TRUE(pump_until([&] { return stored() == 1; })) << "no purge at start";
  // The second entry has expired after 100 s, but the next pass comes only at 300 s.
  clocks_->advance(Duration::from_secs(299));
  int turns = 0;
  pump_until([&] { return ++turns > 20; });  // lets the woken tasks run
  EXPECT_EQ(stored(), 1u);
  clocks_->advance(Duration::from_secs(1));
  EXPECT_TRUE(pump_until([&] { return stored() == 0; })) << "no purge after 300 s";
}

TEST_F(DaemonsInProcess, CredentialDaemonRequests) {
  testing::LogCapture logs(log::LevelFilter::Info);
  SeparateStoredCredentials legacy;
  legacy.client_id = "c";
  legacy.stack_domain = "example.test";
  legacy.oauth_client_id = "o";
  legacy.user_expires_at = "2025-01-31T12:34:56+00:00";
  legacy.kestro_access_token = "legacy-token";
  ASSERT_TRUE(start_credential_daemon(StoredCredentials{legacy}));
  EXPECT_NE(logs.text().find("An access token could not be loaded from the credential storage; "
                             "Cause: The stored credentials were for a legacy authentication "
                             "method. Please login again."),
            std::string::npos);

  // Status of a legacy set: its user expiry, no tenancy.
  auto status =
      with_credential_daemon([](IpcConnection& c) { return request_credential_status(c); });
  ASSERT_TRUE(status);
  EXPECT_EQ(status->token_expires_at, parse_rfc3339("2025-01-31T12:34:56Z").value());
  EXPECT_FALSE(status->existing_tenancy);
  // The token request hands out the legacy control-plane token.
  auto token = with_credential_daemon([](IpcConnection& c) { return request_access_token(c); });
  ASSERT_TRUE(token);
  EXPECT_EQ(token->access_token, "legacy-token");
  // The daemon's own status names its store.
  auto daemon =
      with_credential_daemon([](IpcConnection& c) { return request_credential_daemon_status(c); });
  ASSERT_TRUE(daemon);
  EXPECT_EQ(daemon->pid, static_cast<uint32_t>(getpid()));
  EXPECT_EQ(daemon->credential_storage, "InMemory");

  // Storing a legacy set is refused and changes nothing.
  auto refused = with_credential_daemon(
      [](IpcConnection& c) -> asio::awaitable<Result<CredentialDaemonServerMsg>> {
        const CredentialDaemonClientMsg legacy_store{
            CredentialDaemonClientMsg::StoreNewSeparateCredentialsReq{}};
        co_return co_await request(c, legacy_store);
      });
  ASSERT_TRUE(refused);
  EXPECT_EQ(
      to_json_text(*refused),
      R"({"StoreNewSeparateCredentialsResp":{"error_message":"The credential daemon no longer supports storing legacy credential types."}})");
  EXPECT_EQ(**storage_->load(), StoredCredentials{legacy});

  // A set whose client id is not one: expiry reported, no tenancy, one warning.
  KestroIdpBrokeredStoredCredentials odd{"not-a-client-id", "example.test", "t",
                                         "2030-01-01T00:00:00+02:00", "r"};
  ASSERT_TRUE(storage_->store(
      [&](auto) { return std::optional<StoredCredentials>{StoredCredentials{odd}}; }));
  status = with_credential_daemon([](IpcConnection& c) { return request_credential_status(c); });
  ASSERT_TRUE(status);
  EXPECT_EQ(status->token_expires_at, parse_rfc3339("2029-12-31T22:00:00Z").value());
  EXPECT_FALSE(status->existing_tenancy);
  EXPECT_NE(logs.text().find("Unable to check the existing tenancy: "), std::string::npos);

  // A store failure is reported with the daemon's text; a logout with no proxy daemon running
  // succeeds.
  storage_->fail_next(Error("disk full"));
  const KestroIdpBrokeredCredentials failing_set = brokered("t", "x", kNow + 60);
  Status failed = with_credential_daemon(
      [&](IpcConnection& c) { return store_kestro_idp_brokered_credentials(c, failing_set); });
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "Unable to store new credentials. Cause: disk full");
  Status out = with_credential_daemon([](IpcConnection& c) { return request_logout(c); });
  EXPECT_TRUE(out);
  EXPECT_NE(logs.text().find("No proxy daemon was running to notify of logout."),
            std::string::npos);
  storage_->fail_next(Error("locked"));
  out = with_credential_daemon([](IpcConnection& c) { return request_logout(c); });
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().message(), "Unable to clear stored credentials. Cause: locked");

  // A reply of the wrong kind is the client's failure.
  auto wrong =
      with_credential_daemon([](IpcConnection& c) -> asio::awaitable<Result<CredentialStatus>> {
        // Ask for the daemon status but read it as the credential status.
        const CredentialDaemonClientMsg status_request{
            CredentialDaemonClientMsg::DaemonStatusReq{}};
        auto reply = co_await request(c, status_request);
        if (!reply) co_return pass_error(reply);
        if (!std::holds_alternative<CredentialDaemonServerMsg::CredentialStatusResp>(reply->value))
          co_return fail(DaemonClientError::WrongReply, "wrong");
        co_return CredentialStatus{};
      });
  EXPECT_FALSE(wrong);
}

class FakeRefresher final : public OpenIdTokenRefreshing {
 public:
  asio::awaitable<Result<RefreshedTokens>> refresh_openid_tokens(
      const OpenIdClientSettings& settings, const std::string& refresh_token) override {
    seen_issuer = settings.issuer_url;
    seen_refresh = refresh_token;
    ++calls;
    co_return next;
  }
  Result<RefreshedTokens> next = fail("no reply scripted");
  std::string seen_issuer, seen_refresh;
  int calls = 0;
};

TEST(CredentialRefresh, NextRefreshTime) {
  const SystemTime now{std::chrono::seconds(kNow)};
  struct Row {
    int64_t remaining;
    int64_t due_after;
  };
  for (Row r : {Row{3600, 2880}, Row{1200, 600}, Row{600, 0}, Row{300, -300}, Row{-5, 0}}) {
    SystemTime due = next_refresh_time(now + std::chrono::seconds(r.remaining), 0.8, now);
    EXPECT_EQ(due, now + std::chrono::seconds(r.due_after)) << r.remaining;
  }
}

TEST_F(DaemonsInProcess, TheRefreshTaskRefreshesStoresAndPushes) {
  testing::LogCapture logs(log::LevelFilter::Info);
  auto refresher = std::make_shared<FakeRefresher>();
  const std::string renewed = idp_token("tenant-7", kNow + 7200, "renewed");
  refresher->next = RefreshedTokens{renewed, std::nullopt, Duration::from_secs(3600)};
  // Stored token expires in ten minutes: the refresh is due at once.
  const std::string old = idp_token("tenant-7", kNow + 600, "old");
  ASSERT_TRUE(start_credential_daemon(to_stored(brokered("tenant-7", old, kNow + 600)), refresher));
  ASSERT_TRUE(start_proxy_daemon());
  ASSERT_TRUE(pump_until([&] { return refresher->calls == 1; }));
  EXPECT_EQ(refresher->seen_issuer, "https://tenant-7.id.example.test");
  EXPECT_EQ(refresher->seen_refresh, "refresh-1");
  // Stored with the old refresh token kept, and pushed to the proxy daemon.
  ASSERT_TRUE(
      pump_until([&] { return tokens_ && tokens_->current_token().value_or("") == renewed; }));
  auto stored = *storage_->load();
  ASSERT_TRUE(stored);
  const auto& b = std::get<KestroIdpBrokeredStoredCredentials>(stored->value);
  EXPECT_EQ(b.access_token, renewed);
  EXPECT_EQ(b.refresh_token, "refresh-1");
  EXPECT_EQ(b.expires_at, "2026-03-01T01:00:00+00:00");
  EXPECT_NE(logs.text().find("Stored new user credential. The new ID token expires at "
                             "2026-03-01T01:00:00+00:00"),
            std::string::npos);
  // The store runs on the blocking pool: the clock moves only once the task sleeps again.
  auto sleeping = [&](size_t times) {
    return pump_until([&] {
      const std::string text = logs.text();
      size_t n = 0;
      for (size_t at = text.find("Sleeping for 2880s"); at != std::string::npos;
           at = text.find("Sleeping for 2880s", at + 1)) {
        ++n;
      }
      return n >= times;
    });
  };
  ASSERT_TRUE(sleeping(1)) << logs.text();
  // The next refresh is due 0.8 x 3600 s later, with no 600 s margin.
  refresher->next = RefreshedTokens{renewed, std::string("refresh-2"), Duration::from_secs(3600)};
  clocks_->advance(Duration::from_secs(2879));
  for (int i = 0; i < 20; ++i) pump_until([] { return true; }), io_.poll();
  EXPECT_EQ(refresher->calls, 1);
  clocks_->advance(Duration::from_secs(1));
  ASSERT_TRUE(pump_until([&] { return refresher->calls == 2; }));
  ASSERT_TRUE(pump_until([&] {
    auto s = *storage_->load();
    return s && std::get<KestroIdpBrokeredStoredCredentials>(s->value).refresh_token == "refresh-2";
  }));
  ASSERT_TRUE(sleeping(2)) << logs.text();
  // A reply without a lifetime stores nothing and leaves the task waiting for a login.
  refresher->next = RefreshedTokens{"x", std::nullopt, std::nullopt};
  clocks_->advance(Duration::from_secs(2880));
  ASSERT_TRUE(pump_until([&] {
    return logs.text().find("did not indicate when it expires. Assuming it is already expired.") !=
           std::string::npos;
  }));
  EXPECT_EQ(logs.text().find(renewed), std::string::npos);
}

// A logout that clears the store while a refresh request is out: the refreshed tokens are stored
// for nobody, so nothing is logged as stored, nothing is pushed and the task waits for a login.
TEST_F(DaemonsInProcess, ARefreshThatOutlivesALogoutStoresAndPushesNothing) {
  testing::LogCapture logs(log::LevelFilter::Info);
  class LogoutDuringRefresh final : public OpenIdTokenRefreshing {
   public:
    explicit LogoutDuringRefresh(std::string token) : token_(std::move(token)) {}
    asio::awaitable<Result<RefreshedTokens>> refresh_openid_tokens(const OpenIdClientSettings&,
                                                                   const std::string&) override {
      ++calls;
      // What the logout request does while the token endpoint is answering.
      EXPECT_TRUE(storage->store([](auto) { return std::optional<StoredCredentials>(); }));
      co_return RefreshedTokens{token_, std::string("refresh-after-logout"),
                                Duration::from_secs(3600)};
    }
    std::shared_ptr<CredentialStorage> storage;
    int calls = 0;

   private:
    std::string token_;
  };
  const std::string renewed = idp_token("tenant-7", kNow + 7200, "after-logout");
  auto refresher = std::make_shared<LogoutDuringRefresh>(renewed);
  // Due at once: the stored token expires in ten minutes.
  const std::string old = idp_token("tenant-7", kNow + 600, "old");
  ASSERT_TRUE(start_credential_daemon(to_stored(brokered("tenant-7", old, kNow + 600)), refresher,
                                      [&](auto storage) { refresher->storage = storage; }));
  ASSERT_TRUE(start_proxy_daemon());
  ASSERT_TRUE(pump_until([&] {
    return logs.text().find("From: NeedsRefresh; To: Unauthenticated") != std::string::npos;
  })) << logs.text();
  EXPECT_EQ(refresher->calls, 1);
  // Give a push, had one been started, every chance to arrive.
  for (int i = 0; i < 50; ++i) pump_until([] { return true; }), io_.poll();
  EXPECT_EQ(logs.text().find("Stored new user credential"), std::string::npos) << logs.text();
  ASSERT_TRUE(tokens_);
  EXPECT_NE(tokens_->current_token().value_or(""), renewed);
  auto stored = storage_->load();
  ASSERT_TRUE(stored);
  EXPECT_FALSE(*stored);
}

TEST_F(DaemonsInProcess, TokenProviderFetches) {
  auto provider = std::make_shared<ProxyDaemonTokenProvider>(
      paths_->ipc_pipe_path(kCredentialDaemonPipe), clocks_);
  // No credential daemon: a connection failure, state unchanged.
  auto r = await(provider->try_get_token());
  EXPECT_EQ(token_text(r).rfind("error: error occurred when trying to connect to the credential "
                                "daemon: Unable to connect to named pipe ",
                                0),
            0u)
      << token_text(r);
  EXPECT_EQ(provider->current_token().error().message(), "proxy has no Kestro access token");
  // A daemon with nothing stored: no token, LoggedOut, never asked again.
  ASSERT_TRUE(start_credential_daemon(std::nullopt));
  EXPECT_EQ(token_text(await(provider->try_get_token())), "none");
  EXPECT_EQ(log_form(provider->auth_state()), "LoggedOut");
  // An expired token (exp equal to now) is LoggedOut too.
  auto fresh = std::make_shared<ProxyDaemonTokenProvider>(
      paths_->ipc_pipe_path(kCredentialDaemonPipe), clocks_);
  ASSERT_TRUE(storage_->store([&](auto) {
    return std::optional<StoredCredentials>(to_stored(brokered("t", idp_token("t", kNow), kNow)));
  }));
  EXPECT_EQ(token_text(await(fresh->try_get_token())), "none");
  // A valid token: HasToken, shown redacted.
  auto third = std::make_shared<ProxyDaemonTokenProvider>(
      paths_->ipc_pipe_path(kCredentialDaemonPipe), clocks_);
  const std::string good = idp_token("t", kNow + 1);
  ASSERT_TRUE(storage_->store([&](auto) {
    return std::optional<StoredCredentials>(to_stored(brokered("t", good, kNow + 1)));
  }));
  EXPECT_EQ(token_text(await(third->try_get_token())), good);
  EXPECT_EQ(log_form(third->auth_state()), "HasToken(\"REDACTED\")");
  // Text that is no token: a parse failure.
  auto fourth = std::make_shared<ProxyDaemonTokenProvider>(
      paths_->ipc_pipe_path(kCredentialDaemonPipe), clocks_);
  ASSERT_TRUE(storage_->store([&](auto) {
    return std::optional<StoredCredentials>(to_stored(brokered("t", "garbage", kNow + 1)));
  }));
  EXPECT_EQ(
      token_text(await(fourth->try_get_token()))
          .rfind("error: unable to parse the access token returned by the credential daemon: ", 0),
      0u);
}

// A wrong reply kind to the token request is a receiving error.
TEST_F(DaemonsInProcess, ATokenRequestAnsweredWithAnotherKindFails) {
  auto listener =
      IpcListener::bind(io_.get_executor(), paths_->ipc_pipe_path(kCredentialDaemonPipe));
  ASSERT_TRUE(listener);
  IpcLineHandler wrong_kind = [](std::string) -> asio::awaitable<Result<IpcLineReply>> {
    co_return IpcLineReply{{R"({"CredentialStatusResp":{}})"}, ConnectionDisposition::KeepOpen};
  };
  asio::co_spawn(io_, (*listener)->serve(std::move(wrong_kind)), asio::detached);
  auto provider = std::make_shared<ProxyDaemonTokenProvider>(
      paths_->ipc_pipe_path(kCredentialDaemonPipe), clocks_);
  Status fetched = await(provider->fetch_from_credential_daemon());
  ASSERT_FALSE(fetched);
  EXPECT_EQ(fetched.error().message(),
            "error occurred when trying to connect to the credential daemon: There was an error "
            "when receiving a message from the credential daemon");
  ASSERT_NE(fetched.error().cause(), nullptr);
  ASSERT_NE(fetched.error().cause()->cause(), nullptr);
  EXPECT_EQ(fetched.error().cause()->cause()->message(),
            "Wrong message type received from the credential daemon in response to an "
            "TavelCommanderAccessTokenReq");
  listener->reset();
}

// A full backlog is "busy": retried every 50 ms until 5 s have passed.
TEST_F(DaemonsInProcess, AFullBacklogIsRetriedAsBusyUntilTheDeadline) {
  const fs::path path = paths_->ipc_pipe_path("busy");
  int server = socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
  ASSERT_EQ(bind(server, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(listen(server, 0), 0);
  // Fill the backlog (never accepted).
  std::vector<int> fillers;
  for (int i = 0; i < 4; ++i) {
    int c = socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0);
    if (connect(c, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      close(c);
      break;
    }
    fillers.push_back(c);
  }
  auto f = asio::co_spawn(io_, IpcConnection::connect(path, clocks_), asio::use_future);
  auto ready = [&] { return f.wait_for(std::chrono::seconds(0)) == std::future_status::ready; };
  pump_until([&] { return clocks_->pending_sleeps() == 1; });
  for (int i = 0; i < 99 && !ready(); ++i) {
    clocks_->advance(Duration::from_millis(50));
    pump_until([&] { return ready() || clocks_->pending_sleeps() == 1; });
  }
  EXPECT_FALSE(ready());  // still retrying at 4.95 s
  clocks_->advance(Duration::from_millis(50));
  ASSERT_TRUE(pump_until(ready));
  auto connected = f.get();
  ASSERT_FALSE(connected);
  EXPECT_EQ(connected.error().message(), "Timed out waiting for busy named pipe " + path.string());
  for (int c : fillers) close(c);
  close(server);
}

TEST(ProxyLoopCheck, AnUpstreamProxyAtAnOwnAddressOnThisPortFailsTheStart) {
  struct Case {
    std::string proxy;
    bool loop;
  };
  const Case cases[] = {
      {"http://127.0.0.1:8000", true},
      {"http://127.5.6.7:8000", true},
      {"http://[::1]:8000", true},
      {"http://0.0.0.0:8000", true},
      {"http://[::]:8000", true},
      {"http://[::ffff:127.0.0.1]:8000", true},
      {"http://[::ffff:0.0.0.0]:8000", true},
      {"http://127.0.0.1:8001", false},
      {"http://0.0.0.0:8001", false},
      {"http://192.0.2.1:8000", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.proxy);
    cli::MapEnvironment env(
        std::map<std::string, std::string, std::less<>>{{"HTTP_PROXY", c.proxy}});
    auto matcher = http::ProxyMatcher::from_system(env, *http::platform_proxy_settings());
    auto clocks = std::make_shared<kestro::testing::FakeClocks>();
    Status checked = kestro::testing::run_awaitable(check_proxy_loop(matcher, 8000, clocks));
    if (!c.loop) {
      EXPECT_TRUE(checked) << format_error_chain(checked.error());
      continue;
    }
    ASSERT_FALSE(checked);
    EXPECT_EQ(format_error_chain(checked.error()),
              "Unable to start proxy daemon; An upstream proxy for HTTP traffic is configured and "
              "points to " +
                  c.proxy +
                  ", which is this proxy's own address. This would cause an "
                  "infinite loop.");
  }
}

// Whether a TCP connection to 127.0.0.1:`port` is taken (the kernel answers without the server's
// help while it listens).
bool accepts(uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(port);
  const bool connected = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return connected;
}

class CapturedOutput final : public OutputWriting {
 public:
  Status write(std::string_view text) override {
    text_ += text;
    return {};
  }
  Status flush() override { return {}; }
  std::string text_;
};

// A shutdown stops the proxy and the daemon's socket from taking clients before the final event
// flush, which may take long while the control plane is unreachable: a start meanwhile must not
// find a daemon that answers as running. The daemon still holds its socket's name until it ends.
TEST_F(DaemonsInProcess, ShutdownStopsTakingClientsBeforeTheFinalFlush) {
  auto final_requested = std::make_shared<bool>(false);
  auto release = std::make_shared<TaskChannel<std::monostate>>(io_.get_executor(), 1);
  ProxyDaemonCollaborators c;
  c.run_event_reporter = [final_requested,
                          release](EventReporterChannels channels) -> asio::awaitable<Status> {
    auto [ec, kind] =
        co_await channels.requests->async_receive(asio::as_tuple(asio::use_awaitable));
    if (ec) co_return Status{};
    EXPECT_EQ(kind, 0);  // the final flush
    *final_requested = true;
    auto [released, unit] = co_await release->async_receive(asio::as_tuple(asio::use_awaitable));
    (void)released;
    (void)unit;
    auto [sent] = co_await channels.final_completed->async_send(
        boost::system::error_code{}, std::monostate{}, asio::as_tuple(asio::use_awaitable));
    (void)sent;
    co_return Status{};
  };
  ASSERT_TRUE(start_proxy_daemon(c));
  const fs::path pipe = paths_->ipc_pipe_path(kProxyDaemonPipe);
  auto status =
      await([](fs::path p,
               std::shared_ptr<const Clocks> clocks) -> asio::awaitable<Result<ProxyDaemonStatus>> {
        auto connection = co_await connect_to_proxy_daemon(p, clocks);
        if (!connection) co_return pass_error(connection);
        co_return co_await request_proxy_daemon_status(**connection);
      }(pipe, clocks_));
  ASSERT_TRUE(status);
  ASSERT_EQ(status->listening_ports.size(), 1u);
  const uint16_t port = status->listening_ports[0].port;
  EXPECT_TRUE(accepts(port));

  // The shutdown command returns once the daemon has taken it: by then neither the proxy nor the
  // daemon's socket takes clients, while the final flush is still pending.
  send_shutdown("proxyd");
  ASSERT_TRUE(pump_until([&] { return *final_requested; })) << "no final flush was asked for";
  EXPECT_FALSE(fs::exists(pipe));
  EXPECT_FALSE(accepts(port));
  EXPECT_TRUE(ipc_name_held(pipe));
  EXPECT_NE(proxy_done_.wait_for(std::chrono::seconds(0)), std::future_status::ready);

  // The flush completes: the daemon ends with success and lets go of the name.
  release->try_send(boost::system::error_code{}, std::monostate{});
  ASSERT_TRUE(pump_until([&] {
    return proxy_done_.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
  })) << "the daemon did not end after its flush";
  EXPECT_TRUE(proxy_done_.get());
  EXPECT_FALSE(ipc_name_held(pipe));
}

// A start waits for a daemon that is shutting down to let go of its socket's name, looking every
// 50 ms, and gives up after its limit.
TEST_F(DaemonsInProcess, AStartWaitsForAStoppingDaemonToEnd) {
  const fs::path pipe = paths_->ipc_pipe_path("stopping");
  CapturedOutput out;
  // No daemon: no wait and no line.
  EXPECT_FALSE(ipc_name_held(pipe));
  EXPECT_TRUE(await(wait_for_stopping_daemon(pipe, *clocks_, Duration::from_secs(30), out, "w\n")));
  EXPECT_EQ(out.text_, "");

  auto held = IpcListener::bind(io_.get_executor(), pipe);
  ASSERT_TRUE(held);
  (*held)->close();  // stopped taking clients, still holding the name
  EXPECT_TRUE(ipc_name_held(pipe));
  auto waiting = asio::co_spawn(
      io_, wait_for_stopping_daemon(pipe, *clocks_, Duration::from_secs(30), out, "w\n"),
      asio::use_future);
  auto ready = [&] {
    return waiting.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
  };
  ASSERT_TRUE(pump_until([&] { return clocks_->pending_sleeps() == 1; }));
  clocks_->advance(Duration::from_secs(10));
  ASSERT_TRUE(pump_until([&] { return clocks_->pending_sleeps() == 1; }));
  EXPECT_FALSE(ready());
  EXPECT_EQ(out.text_, "w\n");
  held->reset();  // the daemon ends
  clocks_->advance(Duration::from_millis(50));
  ASSERT_TRUE(pump_until(ready)) << "the wait did not end with the daemon";
  EXPECT_TRUE(waiting.get());

  // A daemon that never ends: the limit.
  held = IpcListener::bind(io_.get_executor(), pipe);
  ASSERT_TRUE(held);
  const MonotonicTime started = clocks_->monotonic_now();
  auto stuck = asio::co_spawn(
      io_, wait_for_stopping_daemon(pipe, *clocks_, Duration::from_secs(30), out, "w\n"),
      asio::use_future);
  auto stuck_ready = [&] {
    return stuck.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
  };
  for (int i = 0; i < 700 && !stuck_ready(); ++i) {
    ASSERT_TRUE(pump_until([&] { return stuck_ready() || clocks_->pending_sleeps() == 1; }));
    clocks_->advance(Duration::from_millis(50));
  }
  ASSERT_TRUE(pump_until(stuck_ready)) << "the wait outlived its limit";
  Status gave_up = stuck.get();
  ASSERT_FALSE(gave_up);
  EXPECT_TRUE(gave_up.error().is(StartupError::Stopping));
  EXPECT_GE(clocks_->monotonic_now() - started, std::chrono::seconds(30));
  EXPECT_LE(clocks_->monotonic_now() - started, std::chrono::milliseconds(30050));
  held->reset();
}

// While the attempts to reach the control plane fail, the daemon's status says since when.
TEST_F(DaemonsInProcess, StatusSaysSinceWhenTheControlPlaneIsUnreachable) {
  ASSERT_TRUE(start_proxy_daemon());
  const fs::path pipe = paths_->ipc_pipe_path(kProxyDaemonPipe);
  auto ask = [&] {
    return await(
        [](fs::path p,
           std::shared_ptr<const Clocks> clocks) -> asio::awaitable<Result<ProxyDaemonStatus>> {
          auto connection = co_await connect_to_proxy_daemon(p, clocks);
          if (!connection) co_return pass_error(connection);
          co_return co_await request_proxy_daemon_status(**connection);
        }(pipe, clocks_));
  };
  controlplane::connection_status::set_connected();
  auto connected = ask();
  ASSERT_TRUE(connected);
  EXPECT_FALSE(connected->control_plane_unreachable_since);

  const SystemTime before =
      std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
  controlplane::connection_status::set_disconnected();
  const SystemTime after = std::chrono::system_clock::now();
  controlplane::connection_status::set_connecting();
  controlplane::connection_status::set_disconnected();  // a later failure keeps the first time
  auto failing = ask();
  ASSERT_TRUE(failing);
  ASSERT_TRUE(failing->control_plane_unreachable_since);
  EXPECT_GE(*failing->control_plane_unreachable_since, before);
  EXPECT_LE(*failing->control_plane_unreachable_since, after);

  controlplane::connection_status::set_connected();
  auto back = ask();
  ASSERT_TRUE(back);
  EXPECT_FALSE(back->control_plane_unreachable_since);
}

}  // namespace
}  // namespace kestro::desktop
