// The login client against the loopback OpenID Connect stub: the whole browser login with curl
// following the authorization URL, the ID-token checks, the callback pages and the refresh.

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "base/base64.hpp"
#include "openid_client/callback_server.hpp"
#include "openid_client/errors.hpp"
#include "openid_client/exchange.hpp"
#include "openid_client/id_token.hpp"
#include "openid_client/refresh.hpp"
#include "testing/fake_clocks.hpp"
#include "testing/log_capture.hpp"
#include "oidc/oidc_stub.hpp"
#include "testing/test_ca.hpp"
#include "testing/waiting.hpp"
#include "url/percent.hpp"

namespace kestro::openid_client {
namespace {

namespace asio = boost::asio;
using kestro::testing::FakeClocks;
using kestro::testing::OidcStub;
using kestro::testing::OidcStubBehaviour;

constexpr int64_t kNow = 1772323200;  // the fake wall clock's start
constexpr std::string_view kClientId = "kestro:prod:tenant-1:user_identity:oidc:login";

std::string run_curl(const std::string& args) {
  std::string command = "curl -sS --max-time 20 " + args + " 2>&1";
  FILE* pipe = ::popen(command.c_str(), "r");
  std::string out;
  char buffer[4096];
  size_t n = 0;
  while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, n);
  ::pclose(pipe);
  return out;
}

std::string quoted(const std::string& text) { return "'" + text + "'"; }

bool accepting(uint16_t port) {
  asio::io_context io;
  asio::ip::tcp::socket socket(io);
  boost::system::error_code ec;
  socket.connect({asio::ip::address_v4::loopback(), port}, ec);
  return !ec;
}

std::map<std::string, std::string> query_of(const std::string& url) {
  std::map<std::string, std::string> out;
  for (auto& [k, v] : url::parse_form_urlencoded(url.substr(url.find('?') + 1))) out[k] = v;
  return out;
}

class LoginClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    thread_ = std::thread([this] { io_.run(); });
    ca_file_ = dir_.write("ca.pem", stub_.ca_pem());
  }
  void TearDown() override {
    // Let every pending sleep (the servers' shutdown tasks) come due and finish before the stop.
    clocks_->advance(Duration::from_secs(10));
    for (int i = 0; i < 3; ++i) {
      asio::co_spawn(
          io_, []() -> asio::awaitable<void> { co_return; }(), asio::use_future)
          .get();
    }
    guard_.reset();
    io_.stop();
    thread_.join();
  }

  template <class T>
  T run(asio::awaitable<T> task) {
    return asio::co_spawn(io_, std::move(task), asio::use_future).get();
  }

  http::ClientSettings settings() {
    http::ClientSettings s;
    s.extra_root_pems = {stub_.ca_pem()};
    s.proxy = http::ProxyMatcher();
    return s;
  }

  Result<OpenIdAuthCodeExchange::Started> start(std::string issuer = "") {
    OpenIdAuthCodeExchange::StartOptions options;
    options.issuer_url = issuer.empty() ? stub_.issuer() : issuer;
    options.client_id = std::string(kClientId);
    options.user_agent = "KestroDesktop/test";
    options.http_settings = settings();
    options.clocks = clocks_;
    return run(OpenIdAuthCodeExchange::start(io_.get_executor(), std::move(options)));
  }

  std::string browse(const std::string& url) {
    return run_curl("-L --cacert " + ca_file_.string() + " " + quoted(url));
  }

  // Waits for the outcome the callback recorded (set before the page is answered).
  std::shared_ptr<const LoginOutcome> outcome(const OpenIdAuthCodeExchange& exchange) {
    return exchange.result();
  }

  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> guard_{io_.get_executor()};
  std::shared_ptr<FakeClocks> clocks_ = std::make_shared<FakeClocks>();
  OidcStub stub_{kNow};
  kestro::testing::TempDir dir_;
  std::filesystem::path ca_file_;
  std::thread thread_;
};

TEST(LoginSecrets, ShapesAndChallenge) {
  auto secrets = LoginSecrets::generate();
  ASSERT_TRUE(secrets);
  EXPECT_EQ(secrets->csrf_state.size(), 22u);
  EXPECT_EQ(secrets->nonce.size(), 22u);
  EXPECT_EQ(secrets->pkce_verifier.size(), 43u);
  EXPECT_EQ(secrets->pkce_challenge.size(), 43u);
  EXPECT_EQ(secrets->pkce_method, "S256");
  for (const auto* text :
       {&secrets->csrf_state, &secrets->nonce, &secrets->pkce_verifier, &secrets->pkce_challenge}) {
    EXPECT_EQ(text->find_first_of("=+/"), std::string::npos) << *text;
  }
  // Computed with Python: base64url(sha256(verifier)) without padding.
  EXPECT_EQ(pkce_challenge_of("dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFrWxEjXk"),
            "z1vQEtyKQnlPP6FpNWLtdZC-ptu7v8PkQH_PqTegUA4");
  auto other = LoginSecrets::generate();
  ASSERT_TRUE(other);
  EXPECT_NE(other->csrf_state, secrets->csrf_state);
}

TEST(AccessTokenHash, OpenIdConnectExample) {
  // OpenID Connect Core 1.0, appendix A.3/A.4 access token and at_hash.
  auto hash = access_token_hash(controlplane::JwsAlgorithm::RS256,
                                "jHkWEdUXMU1BwAsC4vtUsZwnNvTIxEl0z9K3vx5KF0Y");
  ASSERT_TRUE(hash);
  EXPECT_EQ(*hash, "77QmUPtjPfzWtF2AnpK9RQ");
}

TEST_F(LoginClientTest, WholeLoginThroughCurlAndShutdownAfterFiveSeconds) {
  auto started = start();
  ASSERT_TRUE(started) << format_error_chain(started.error());
  auto& exchange = *started->exchange;
  const std::string url = exchange.authorization_url();
  EXPECT_EQ(url, exchange.authorization_url());
  EXPECT_TRUE(url.starts_with(stub_.issuer() + "/authorize?response_type=code&client_id="));
  const std::string order[] = {"response_type=",
                               "&client_id=",
                               "&state=",
                               "&code_challenge=",
                               "&code_challenge_method=S256",
                               "&redirect_uri=",
                               "&scope=openid+email",
                               "&nonce="};
  size_t at = 0;
  for (const auto& part : order) {
    size_t found = url.find(part, at);
    ASSERT_NE(found, std::string::npos) << part;
    at = found;
  }
  auto query = query_of(url);
  EXPECT_EQ(query["redirect_uri"],
            "http://127.0.0.1:" + std::to_string(started->port) + "/callback");
  EXPECT_EQ(query.size(), 8u);
  EXPECT_FALSE(exchange.result());

  const std::string page = browse(url);
  EXPECT_NE(page.find("Your application has been given permissions to use Kestro."),
            std::string::npos)
      << page;
  EXPECT_NE(page.find("<body class=\"success\">"), std::string::npos);
  auto result = outcome(exchange);
  ASSERT_TRUE(result);
  ASSERT_TRUE(result->has_value()) << format_error_chain(result->error());
  EXPECT_EQ((*result)->access_token, stub_.issued_secrets().at(0));
  EXPECT_TRUE((*result)->refresh_token);
  EXPECT_TRUE((*result)->id_token);
  EXPECT_EQ((*result)->expires_in, std::optional<uint64_t>(3600));

  auto requests = stub_.token_requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0]["grant_type"], "authorization_code");
  EXPECT_EQ(requests[0]["client_id"], kClientId);
  EXPECT_EQ(requests[0]["redirect_uri"], query["redirect_uri"]);
  EXPECT_EQ(requests[0]["code_verifier"].size(), 43u);
  EXPECT_EQ(requests[0].count("client_secret"), 0u);

  // Still serving until five seconds have passed on the login's clocks.
  clocks_->wait_until_sleeping(1);
  clocks_->advance(Duration::from_secs(4));
  EXPECT_TRUE(accepting(started->port));
  EXPECT_FALSE(exchange.cancellation()->cancelled());
  clocks_->advance(Duration::from_secs(1));
  // The close runs on the server's thread.
  kestro::testing::wait_until([&] { return !accepting(started->port); },
                              "the callback server to close",
                              [] { std::this_thread::sleep_for(std::chrono::milliseconds(10)); });
  EXPECT_TRUE(exchange.cancellation()->cancelled());
  EXPECT_FALSE(accepting(started->port));
}

TEST_F(LoginClientTest, CallbackWithAnotherStateRedeemsNothing) {
  auto started = start();
  ASSERT_TRUE(started);
  auto query = query_of(started->exchange->authorization_url());
  const std::string code =
      stub_.issue_code(query["nonce"], query["code_challenge"], query["redirect_uri"]);
  for (const std::string& state : {std::string("&state=forged"), std::string()}) {
    const std::string page =
        run_curl(quoted(started->exchange->redirect_url() + "?code=" + code + state));
    EXPECT_NE(page.find("Invalid state"), std::string::npos) << page;
    EXPECT_NE(page.find("<body class=\"error\">"), std::string::npos);
  }
  EXPECT_FALSE(started->exchange->result());
  EXPECT_TRUE(stub_.token_requests().empty());
  // No shutdown was started: once the two connections' own time-outs are gone, nothing sleeps
  // (a shutdown would sleep its five seconds on the fake clock until the deadline).
  kestro::testing::wait_until([&] { return clocks_->pending_sleeps() == 0; },
                              "the callback connections' time-outs to end, and no shutdown sleep",
                              [] { std::this_thread::sleep_for(std::chrono::milliseconds(10)); });
}

TEST_F(LoginClientTest, ProviderErrorShowsItsTableTextAndKeepsWaiting) {
  auto behaviour = stub_.behaviour();
  behaviour.authorize_error = "access_denied";
  stub_.set_behaviour(behaviour);
  auto started = start();
  ASSERT_TRUE(started);
  const std::string page = browse(started->exchange->authorization_url());
  EXPECT_NE(page.find("<div>access_denied</div>"), std::string::npos) << page;
  EXPECT_NE(page.find("You canceled the login. If this was a mistake, close this browser tab and "
                      "restart the login process."),
            std::string::npos);
  EXPECT_EQ(page.find("scripted by the stub"), std::string::npos);
  EXPECT_FALSE(started->exchange->result());
  EXPECT_TRUE(stub_.token_requests().empty());
}

TEST_F(LoginClientTest, IdTokenChecksFailTheExchange) {
  struct Case {
    const char* name;
    void (*change)(OidcStubBehaviour&);
    std::string expected;  // empty: success
  };
  const Case cases[] = {
      {"nonce", [](OidcStubBehaviour& b) { b.wrong_nonce = true; },
       "The ID token's nonce does not match the login's"},
      {"at_hash", [](OidcStubBehaviour& b) { b.wrong_at_hash = true; },
       std::string(kAtHashMismatchMessage)},
      {"no at_hash", [](OidcStubBehaviour& b) { b.include_at_hash = false; }, ""},
      {"expired", [](OidcStubBehaviour& b) { b.expired_id_token = true; },
       "The ID token is not valid now"},
      {"issuer", [](OidcStubBehaviour& b) { b.wrong_issuer = true; },
       "Unexpected issuer: https://another-provider.test"},
      {"audience", [](OidcStubBehaviour& b) { b.wrong_audience = true; },
       "The ID token's audience does not include this client"},
      {"several audiences, no azp", [](OidcStubBehaviour& b) { b.several_audiences = true; },
       "The ID token has several audiences and is not authorized for this client"},
      {"several audiences, azp of another client",
       [](OidcStubBehaviour& b) {
         b.several_audiences = true;
         b.azp = "another-client";
       },
       "The ID token has several audiences and is not authorized for this client"},
      {"several audiences, azp of this client",
       [](OidcStubBehaviour& b) {
         b.several_audiences = true;
         b.azp = std::string(kClientId);
       },
       ""},
      {"algorithm the provider does not announce",
       [](OidcStubBehaviour& b) { b.id_token_alg = "RS256"; },
       "The ID token is signed with an algorithm that is not allowed: RS256"},
      {"symmetric algorithm", [](OidcStubBehaviour& b) { b.id_token_alg = "HS256"; },
       "The ID token is signed with an algorithm that is not allowed: HS256"},
      {"signature", [](OidcStubBehaviour& b) { b.bad_signature = true; },
       "The ID token signature is invalid"},
      {"no id token", [](OidcStubBehaviour& b) { b.include_id_token = false; },
       std::string(kNoIdTokenMessage)},
      {"redirect", [](OidcStubBehaviour& b) { b.token_status = 302; },
       "Server returned unexpected status 302 Found"},
      {"refused", [](OidcStubBehaviour& b) { b.token_status = 400; },
       "Server returned error response: invalid_grant"},
      {"no refresh or expiry",
       [](OidcStubBehaviour& b) {
         b.include_refresh_token = false;
         b.include_expires_in = false;
       },
       ""},
  };
  auto started = start();
  ASSERT_TRUE(started);
  auto query = query_of(started->exchange->authorization_url());
  for (const auto& c : cases) {
    OidcStubBehaviour behaviour;
    c.change(behaviour);
    stub_.set_behaviour(behaviour);
    const std::string code =
        stub_.issue_code(query["nonce"], query["code_challenge"], query["redirect_uri"]);
    LoginOutcome outcome = run(started->exchange->exchange_code(code));
    if (c.expected.empty()) {
      ASSERT_TRUE(outcome) << c.name << ": " << format_error_chain(outcome.error());
      EXPECT_EQ(outcome->refresh_token.has_value(), behaviour.include_refresh_token) << c.name;
      EXPECT_EQ(outcome->expires_in.has_value(), behaviour.include_expires_in) << c.name;
    } else {
      ASSERT_FALSE(outcome) << c.name;
      EXPECT_EQ(outcome.error().message(), c.expected) << c.name;
    }
  }
  EXPECT_EQ(stub_.requests("/elsewhere"), 0u);
}

TEST_F(LoginClientTest, FailedExchangeShowsGenericPageAndRecordsTheError) {
  auto behaviour = stub_.behaviour();
  behaviour.wrong_nonce = true;
  stub_.set_behaviour(behaviour);
  auto started = start();
  ASSERT_TRUE(started);
  const std::string page = browse(started->exchange->authorization_url());
  EXPECT_NE(page.find("<div>Token request failed</div>"), std::string::npos) << page;
  EXPECT_EQ(page.find("nonce"), std::string::npos);
  auto result = started->exchange->result();
  ASSERT_TRUE(result);
  ASSERT_FALSE(result->has_value());
  // A later success does not replace the first outcome.
  stub_.set_behaviour({});
  const std::string second = browse(started->exchange->authorization_url());
  EXPECT_NE(second.find("Your application has been given permissions"), std::string::npos);
  EXPECT_FALSE(started->exchange->result()->has_value());
}

TEST_F(LoginClientTest, SetUpErrors) {
  auto invalid = start("not a url");
  ASSERT_FALSE(invalid);
  EXPECT_EQ(format_error_chain(invalid.error()), "The given issuer URL is invalid.");

  auto behaviour = stub_.behaviour();
  behaviour.omit_token_endpoint = true;
  stub_.set_behaviour(behaviour);
  auto missing = start();
  ASSERT_FALSE(missing);
  EXPECT_EQ(format_error_chain(missing.error()),
            "Discovery endpoint did not provide all required endpoints (Token endpoint missing "
            "from provider metadata.)");

  auto unreachable = start("https://127.0.0.1:1");
  ASSERT_FALSE(unreachable);
  EXPECT_EQ(unreachable.error().message(),
            "Discovery endpoint did not provide all required endpoints (Discovery request "
            "failed.)");
  EXPECT_NE(unreachable.error().cause(), nullptr);
}

TEST_F(LoginClientTest, PagesAndAssets) {
  auto started = start();
  ASSERT_TRUE(started);
  const std::string base = "http://127.0.0.1:" + std::to_string(started->port);
  std::string favicon =
      run_curl("-i " + quoted(base + "/assets/favicon.ico") + " -o /dev/null -D -");
  EXPECT_NE(favicon.find("200 OK"), std::string::npos) << favicon;
  EXPECT_NE(favicon.find("image/x-icon"), std::string::npos);
  EXPECT_NE(favicon.find("gzip"), std::string::npos);
  // curl decodes the stored gzip stream to the 4286-byte icon.
  std::string icon = run_curl("--compressed " + quoted(base + "/assets/favicon.ico"));
  EXPECT_EQ(icon.size(), 4286u);
  // The icon font is a WOFF2 file whose header holds its own length and at least the tables a
  // browser needs to draw a glyph; an empty file makes the browser drop the font.
  std::string font_head =
      run_curl("-i " + quoted(base + "/assets/fa-light-300-subset.woff2") + " -o /dev/null -D -");
  EXPECT_NE(font_head.find("application/font-woff2"), std::string::npos) << font_head;
  std::string font = run_curl("--compressed " + quoted(base + "/assets/fa-light-300-subset.woff2"));
  ASSERT_GE(font.size(), 48u) << "the icon font is " << font.size() << " bytes";
  auto be = [&](size_t at, size_t n) {
    uint32_t v = 0;
    for (size_t i = 0; i < n; ++i) v = v << 8 | static_cast<unsigned char>(font[at + i]);
    return v;
  };
  EXPECT_EQ(font.substr(0, 4), "wOF2");
  EXPECT_EQ(be(8, 4), font.size());
  EXPECT_GE(be(12, 2), 4u) << "tables";
  std::string missing = run_curl("-i " + quoted(base + "/assets/logo.png"));
  EXPECT_NE(missing.find("404"), std::string::npos);
  EXPECT_NE(missing.find("text/plain"), std::string::npos);
  EXPECT_NE(missing.find("nosniff"), std::string::npos);
  EXPECT_NE(missing.find("Not found: logo.png"), std::string::npos);

  struct Case {
    std::string target;
    unsigned status;
    std::string contains;
  };
  const Case cases[] = {
      {"/callback", 200, "Missing authorization code"},
      {"/callback?state=x", 200, "Missing authorization code"},
      {"/callback?code=a&error=server_error", 200, "<div>server_error</div>"},
      {"/callback?error=Access_Denied", 200, "<div>unknown_error</div>"},
      {"/callback?code=a&code=b", 400, "duplicate field `code`"},
      {"/callback?error=a&error=b", 400, "duplicate field `error`"},
      {"/elsewhere", 404, "Not Found"},
  };
  for (const auto& c : cases) {
    PageResponse page = run(handle_request("GET", c.target, started->exchange));
    EXPECT_EQ(page.status, c.status) << c.target;
    EXPECT_NE(page.body.find(c.contains), std::string::npos) << c.target << ": " << page.body;
  }
  PageResponse post = run(handle_request("POST", "/callback?code=a", started->exchange));
  EXPECT_EQ(post.status, 405u);
  EXPECT_TRUE(stub_.token_requests().empty());
}

// Waits (up to 10 s of real time: the server runs on the fixture's thread) until `done` holds.
template <class Pred>
bool eventually(Pred done) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!done()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

// A loopback TCP client of the callback server.
int connect_to(uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// What has arrived so far: the text, "<eof>" at the end of the stream, "" when nothing.
std::string received(int fd) {
  char buf[4096];
  ssize_t n = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
  if (n == 0) return "<eof>";
  if (n < 0) return "";
  return std::string(buf, static_cast<size_t>(n));
}

constexpr std::string_view kAssetRequest = "GET /assets/none HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";

// A head begun and never finished is dropped after the limit; the server goes on serving.
TEST_F(LoginClientTest, AStalledRequestIsDropped) {
  auto started = start();
  ASSERT_TRUE(started) << format_error_chain(started.error());
  int stalled = connect_to(started->port);
  ASSERT_GE(stalled, 0);
  ASSERT_GT(::send(stalled, "GET /callback?code=x HTTP/1.1\r\nHost: 127", 40, MSG_NOSIGNAL), 0);
  // The begun request's own limit, and no other sleep, is what the advance below must reach.
  ASSERT_TRUE(eventually([&] { return clocks_->next_sleep_ends_in() == kRequestLimit; }))
      << "the begun request is not timed";
  clocks_->advance(kRequestLimit);
  std::string end;
  ASSERT_TRUE(eventually([&] { return (end = received(stalled)) == "<eof>"; }))
      << "the stalled connection is still open: " << end;
  ::close(stalled);
  int next = connect_to(started->port);
  ASSERT_GE(next, 0);
  ASSERT_EQ(::send(next, kAssetRequest.data(), kAssetRequest.size(), MSG_NOSIGNAL),
            static_cast<ssize_t>(kAssetRequest.size()));
  std::string reply;
  ASSERT_TRUE(eventually([&] {
    return (reply += received(next)).find("Not found: none") != std::string::npos;
  })) << reply;
  ::close(next);
  EXPECT_TRUE(stub_.token_requests().empty());
}

// Set in the child that runs the descriptor-starved part of AcceptFailuresBackOff alone.
constexpr const char* kAloneVariable = "KESTRO_TEST_ACCEPT_FAILURES_ALONE";

// Runs this test program again with only the running test and `kAloneVariable` set, and
// returns its exit status and output (standard output and error). Fails the test when it does
// not end in time.
std::pair<int, std::string> run_this_test_alone() {
  const ::testing::TestInfo* info = ::testing::UnitTest::GetInstance()->current_test_info();
  const std::string filter =
      std::string("--gtest_filter=") + info->test_suite_name() + "." + info->name();
  int pipe_fds[2];
  if (::pipe2(pipe_fds, O_CLOEXEC) != 0) return {-1, "pipe failed"};
  std::vector<std::string> environment;
  for (char** at = environ; *at != nullptr; ++at) environment.emplace_back(*at);
  environment.push_back(std::string(kAloneVariable) + "=1");
  std::vector<char*> envp;
  for (auto& entry : environment) envp.push_back(entry.data());
  envp.push_back(nullptr);
  std::string self = "/proc/self/exe", brief = "--gtest_brief=1";
  std::string program = std::filesystem::read_symlink(self).string();
  char* argv[] = {program.data(), const_cast<char*>(filter.c_str()), brief.data(), nullptr};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], STDERR_FILENO);
  pid_t pid = -1;
  const int spawned = ::posix_spawn(&pid, program.c_str(), &actions, nullptr, argv, envp.data());
  posix_spawn_file_actions_destroy(&actions);
  ::close(pipe_fds[1]);
  if (spawned != 0) {
    ::close(pipe_fds[0]);
    return {-1, "the test program could not be run again"};
  }
  std::string output;
  char buffer[4096];
  const auto deadline = std::chrono::steady_clock::now() + kestro::testing::kWaitLimit;
  for (;;) {
    pollfd ready{pipe_fds[0], POLLIN, 0};
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0 || ::poll(&ready, 1, static_cast<int>(left.count())) <= 0) {
      ::kill(pid, SIGKILL);
      output += "\n<the child did not end in time>";
      break;
    }
    const ssize_t n = ::read(pipe_fds[0], buffer, sizeof buffer);
    if (n <= 0) break;
    output.append(buffer, static_cast<size_t>(n));
  }
  ::close(pipe_fds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  return {WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status), output};
}

// Without descriptors every accept fails at once: the server pauses between attempts (on the
// login's clocks) and serves the waiting client once it can.
// The descriptor limit is the whole process's: the starved part runs in a child of its own, so
// that nothing else of this program is starved with it.
TEST_F(LoginClientTest, AcceptFailuresBackOff) {
  if (std::getenv(kAloneVariable) == nullptr) {
    auto [status, output] = run_this_test_alone();
    EXPECT_EQ(status, 0) << output;
    EXPECT_NE(output.find("[  PASSED  ] 1 test"), std::string::npos) << output;
    return;
  }
  auto started = start();
  ASSERT_TRUE(started);
  // The undefined-behaviour sanitizer checks a dynamic type the first time it meets it, and it
  // needs a descriptor to do so: the pause's calls are made once while there are descriptors,
  // and the server's thread is done with them (no future: its result is destroyed on whichever
  // thread lets go of it last, a type first seen too).
  {
    const size_t before = clocks_->pending_sleeps();
    std::atomic<bool> paused_once{false}, after{false};
    asio::co_spawn(
        io_,
        [](std::shared_ptr<const Clocks> clocks, std::atomic<bool>& done) -> asio::awaitable<void> {
          (void)co_await clocks->sleep_for(kAcceptRetryFirst);
          done = true;
        }(clocks_, paused_once),
        asio::detached);
    ASSERT_TRUE(eventually([&] { return clocks_->pending_sleeps() > before; }));
    clocks_->advance(kAcceptRetryFirst);
    ASSERT_TRUE(eventually([&] { return paused_once.load(); }));
    asio::post(io_, [&after] { after = true; });
    ASSERT_TRUE(eventually([&] { return after.load(); }));
  }
  const size_t sleeping = clocks_->pending_sleeps();
  // The client's descriptor is taken while there are descriptors; it connects once there are
  // none left, so the server's accept cannot come first.
  int client = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(client, 0);
  rlimit old{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &old), 0);
  {
    int lowest = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    ASSERT_GE(lowest, 0);
    ::close(lowest);
    rlimit low = old;
    low.rlim_cur = static_cast<rlim_t>(lowest);
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
  }
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(started->port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const int connected = ::connect(client, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  const bool paused = eventually([&] { return clocks_->pending_sleeps() > sleeping; });
  // The pause stays the only thing going on until it is over.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  const size_t during = clocks_->pending_sleeps();
  ::setrlimit(RLIMIT_NOFILE, &old);
  ASSERT_EQ(connected, 0);
  ASSERT_TRUE(paused) << "the failed accept is retried without a pause";
  EXPECT_EQ(during, sleeping + 1);
  clocks_->advance(kAcceptRetryMax);
  ASSERT_EQ(::send(client, kAssetRequest.data(), kAssetRequest.size(), MSG_NOSIGNAL),
            static_cast<ssize_t>(kAssetRequest.size()));
  std::string reply;
  ASSERT_TRUE(eventually([&] {
    if (reply.find("Not found: none") == std::string::npos) clocks_->advance(kAcceptRetryMax);
    return (reply += received(client)).find("Not found: none") != std::string::npos;
  })) << reply;
  ::close(client);
}

// The listener is on loopback: a connection of another user is closed before a byte is read.
TEST_F(LoginClientTest, AConnectionOfAnotherUserIsRefused) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to connect as another user";
  auto started = start();
  ASSERT_TRUE(started);
  const uint16_t port = started->port;
  pid_t pid = fork();
  if (pid == 0) {
    if (setresgid(65534, 65534, 65534) != 0 || setresuid(65534, 65534, 65534) != 0) _exit(10);
    int fd = connect_to(port);
    if (fd < 0) _exit(11);
    const std::string_view request =
        "GET /callback?code=stolen&state=x HTTP/1.1\r\nHost: h\r\n\r\n";
    (void)::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
    char buf[64];
    ssize_t n = ::read(fd, buf, sizeof buf);
    _exit(n <= 0 ? 0 : 12);  // the end of the stream, never a page
  }
  int status = 0;
  ASSERT_TRUE(eventually([&] { return waitpid(pid, &status, WNOHANG) == pid; }))
      << "the other user's client did not end";
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "the other user's request was answered";
  // This user is still served.
  EXPECT_NE(run_curl(quoted("http://127.0.0.1:" + std::to_string(port) + "/assets/none"))
                .find("Not found: none"),
            std::string::npos);
}

TEST(ResultPage, TemplateFilledAndProviderTable) {
  PageResponse page = render_result_page(false, "HIGH", "EXPLAIN");
  EXPECT_EQ(page.status, 200u);
  EXPECT_EQ(page.headers.at(0).second, "text/html");
  size_t first = page.body.find("HIGH");
  ASSERT_NE(first, std::string::npos);
  EXPECT_NE(page.body.find("HIGH", first + 1), std::string::npos);
  EXPECT_EQ(page.body.find("${"), std::string::npos);
  EXPECT_NE(page.body.find("<body class=\"success\">"), std::string::npos);

  const std::string temporary =
      "Your Kestro tenant enountered an error. This is most likely temporary. Try again in a few "
      "minutes.";
  const std::string technical =
      "There was a technical error. Please report this to your Kestro administrator or customer "
      "support.";
  const std::pair<std::string, std::pair<std::string, std::string>> table[] = {
      {"access_denied",
       {"access_denied",
        "You canceled the login. If this was a mistake, close "
        "this browser tab and restart the login process."}},
      {"server_error", {"server_error", temporary}},
      {"temporarily_unavailable", {"temporarily_unavailable", temporary}},
      {"invalid_request", {"invalid_request", technical}},
      {"unauthorized_client", {"unauthorized_client", technical}},
      {"unsupported_response_type", {"unsupported_response_type", technical}},
      {"invalid_scope", {"invalid_scope", technical}},
      {"SERVER_ERROR",
       {"unknown_error", "The authorization server returned an unknown error code."}},
      {"<script>", {"unknown_error", "The authorization server returned an unknown error code."}},
  };
  for (const auto& [code, texts] : table) {
    auto text = provider_error_text(code);
    EXPECT_EQ(text.highlighted, texts.first) << code;
    EXPECT_EQ(text.explanation, texts.second) << code;
  }
}

TEST_F(LoginClientTest, RefreshAsksForEmailAndKeepsNoIdToken) {
  auto behaviour = stub_.behaviour();
  behaviour.id_token_in_refresh = true;
  stub_.set_behaviour(behaviour);
  LoginOutcome refreshed =
      run(refresh_openid_tokens(stub_.issuer(), std::string(kClientId), std::nullopt,
                                "KestroDesktop/test", "old-refresh-token", settings()));
  ASSERT_TRUE(refreshed) << format_error_chain(refreshed.error());
  EXPECT_FALSE(refreshed->id_token);
  EXPECT_TRUE(refreshed->refresh_token);
  EXPECT_EQ(refreshed->expires_in, std::optional<uint64_t>(3600));
  auto requests = stub_.token_requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0]["grant_type"], "refresh_token");
  EXPECT_EQ(requests[0]["refresh_token"], "old-refresh-token");
  EXPECT_EQ(requests[0]["scope"], "email");
  EXPECT_EQ(requests[0]["client_id"], kClientId);

  // Access token only.
  {
    OidcStubBehaviour b;
    b.include_id_token = false;
    b.include_refresh_token = false;
    b.include_expires_in = false;
    stub_.set_behaviour(b);
  }
  refreshed = run(refresh_openid_tokens(stub_.issuer(), "client", std::string("s3cret"), "ua", "rt",
                                        settings()));
  ASSERT_TRUE(refreshed);
  EXPECT_FALSE(refreshed->refresh_token);
  EXPECT_FALSE(refreshed->expires_in);
  EXPECT_EQ(stub_.token_authorizations().back(), "Basic " + encode_base64("client:s3cret"));
  EXPECT_EQ(stub_.token_requests().back().count("client_id"), 0u);

  // Not followed, no request sent without a token endpoint, nothing sent for a bad issuer.
  {
    OidcStubBehaviour b;
    b.token_status = 307;
    stub_.set_behaviour(b);
  }
  refreshed =
      run(refresh_openid_tokens(stub_.issuer(), "client", std::nullopt, "ua", "rt", settings()));
  ASSERT_FALSE(refreshed);
  EXPECT_EQ(stub_.requests("/elsewhere"), 0u);
  {
    OidcStubBehaviour b;
    b.omit_token_endpoint = true;
    stub_.set_behaviour(b);
  }
  const size_t before = stub_.token_requests().size();
  refreshed =
      run(refresh_openid_tokens(stub_.issuer(), "client", std::nullopt, "ua", "rt", settings()));
  ASSERT_FALSE(refreshed);
  EXPECT_EQ(refreshed.error().message(),
            "Discovery endpoint did not provide all required endpoints (Token endpoint missing "
            "from provider metadata.)");
  EXPECT_EQ(stub_.token_requests().size(), before);
  const size_t discoveries = stub_.requests("/.well-known/openid-configuration");
  refreshed = run(refresh_openid_tokens("::bad::", "client", std::nullopt, "ua", "rt", settings()));
  ASSERT_FALSE(refreshed);
  EXPECT_EQ(refreshed.error().message(), "The given issuer URL is invalid.");
  EXPECT_EQ(stub_.requests("/.well-known/openid-configuration"), discoveries);
}

TEST_F(LoginClientTest, NoTokenOrSecretInLogsOrErrorTexts) {
  kestro::testing::LogCapture logs;
  std::vector<std::string> texts;
  auto started = start();
  ASSERT_TRUE(started);
  auto query = query_of(started->exchange->authorization_url());
  // Every failure after the provider handed out tokens.
  const std::function<void(OidcStubBehaviour&)> changes[] = {
      [](OidcStubBehaviour& b) { b.wrong_nonce = true; },
      [](OidcStubBehaviour& b) { b.wrong_at_hash = true; },
      [](OidcStubBehaviour& b) { b.include_id_token = false; },
      [](OidcStubBehaviour&) {},
  };
  for (const auto& change : changes) {
    OidcStubBehaviour behaviour;
    change(behaviour);
    stub_.set_behaviour(behaviour);
    const std::string code =
        stub_.issue_code(query["nonce"], query["code_challenge"], query["redirect_uri"]);
    LoginOutcome outcome = run(started->exchange->exchange_code(code));
    if (!outcome) texts.push_back(format_error_chain(outcome.error()));
  }
  OidcStubBehaviour refused;
  refused.token_status = 400;
  stub_.set_behaviour(refused);
  LoginOutcome refresh =
      run(refresh_openid_tokens(stub_.issuer(), "client", std::string("client-secret-canary"), "ua",
                                "refresh-token-canary", settings()));
  ASSERT_FALSE(refresh);
  texts.push_back(format_error_chain(refresh.error()));
  ASSERT_EQ(texts.size(), 4u);
  for (const auto& line : logs.lines()) texts.push_back(line);

  std::vector<std::string> secrets = stub_.issued_secrets();
  secrets.push_back("refresh-token-canary");
  secrets.push_back("client-secret-canary");
  for (const auto& request : stub_.token_requests()) {
    if (request.count("code_verifier")) secrets.push_back(request.at("code_verifier"));
  }
  for (const auto& secret : secrets) {
    for (const auto& text : texts) EXPECT_EQ(text.find(secret), std::string::npos) << text;
  }
}

}  // namespace
}  // namespace kestro::openid_client
