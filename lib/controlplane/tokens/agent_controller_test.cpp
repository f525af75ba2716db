#include "controlplane/tokens/agent_controller.hpp"

#include <atomic>
#include <mutex>

#include <boost/beast/http/field.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "controlplane/tokens/test_tokens.hpp"
#include "testing/fake_clocks.hpp"
#include "testing/log_capture.hpp"
#include "testing/loopback_server.hpp"
#include "testing/test_ca.hpp"

namespace kestro::controlplane {
namespace {

namespace asio = boost::asio;
namespace http_ = boost::beast::http;
using ::testing::HasSubstr;

constexpr const char* kSecret = "agent-controller-secret-0123456789";

// One HTTPS stub for the Agent Controller ("/token"), discovery and the key set.
struct Stub {
  enum class Discovery { Ok, NotFound, NoJwksUri };
  std::mutex mutex;
  Discovery discovery = Discovery::Ok;
  unsigned token_status = 200;
  std::string token_body;
  std::atomic<int> discovery_requests{0};
  std::atomic<int> jwks_requests{0};
  std::atomic<bool> post_ok{true};

  testing::HttpResponse answer(const testing::HttpRequest& req, const std::string& base) {
    std::lock_guard lock(mutex);
    std::string target(req.target());
    if (target == "/token") {
      if (req.method() != http_::verb::post ||
          req[http_::field::content_type] != "application/json" ||
          req["x-kestro-agentproxy"] != "1.35.6259" ||
          req[http_::field::user_agent] != "Kestro/1.35.6259") {
        post_ok = false;
      }
      return testing::text_response(token_status, token_body);
    }
    if (target.starts_with("/hop")) {  // an endless redirect chain
      auto res = testing::text_response(302, "");
      res.set(http_::field::location, base + "/hop" + std::to_string(target.size()));
      return res;
    }
    if (target == "/.well-known/openid-configuration") {
      ++discovery_requests;
      if (discovery == Discovery::NotFound) return testing::text_response(404, "no such document");
      if (discovery == Discovery::NoJwksUri)
        return testing::text_response(200, R"({"issuer":"x"})");
      return testing::text_response(200, R"({"jwks_uri":")" + base + R"(/keys"})");
    }
    if (target == "/keys" || target == "/.well-known/openid-configuration/jwks") {
      ++jwks_requests;
      return testing::text_response(200, R"({"keys":[{"kty":"oct","kid":"k1","k":")" +
                                             test_tokens::b64url(kSecret) + R"("}]})");
    }
    return testing::text_response(404, "");
  }
};

class AgentControllerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    server = testing::LoopbackServer::tls(
        testing::make_server_tls_context(ca.issue_for({"localhost", "127.0.0.1"})),
        [this](testing::LoopbackServer::TlsStream& s) -> asio::awaitable<void> {
          co_await testing::serve_http(
              s, [this](const testing::HttpRequest& req) { return stub.answer(req, base()); });
        });
    client.platform_roots = false;
    client.extra_root_pems = {ca.certificate_pem()};
    auto runtime_or = Runtime::create({2, 4});
    ASSERT_TRUE(runtime_or);
    runtime = std::move(*runtime_or);
  }
  std::string base() const { return "https://127.0.0.1:" + std::to_string(server->port()); }

  std::string token(int64_t exp, const char* header = R"({"alg":"HS256","kid":"k1"})",
                    std::string issuer = "") {
    if (issuer.empty()) issuer = base() + "/";
    return test_tokens::hs_token(
        "HS256", kSecret, header,
        fmt::format(R"({{"iss":"{}","tenant":"acme","exp":{}}})", issuer, exp));
  }
  void reply(const std::string& access_token, int64_t expires_in = 600, unsigned status = 200) {
    std::lock_guard lock(stub.mutex);
    stub.token_status = status;
    stub.token_body =
        fmt::format(R"({{"token":{{"accessToken":"{}","tokenType":"Bearer","expiresIn":{}}}}})",
                    access_token, expires_in);
  }
  // The expiry of the fetched token, or the error message.
  std::string fetch(const std::string& path = "/token") {
    auto fetcher = AgentControllerTokenFetcher(base() + path, nullptr, clocks, client)
                       .with_trusted_domains(*parse_trusted_domains({"127.0.0.1"}));
    return runtime->block_on([&]() -> asio::awaitable<std::string> {
      auto t = co_await fetcher.fetch_token();
      if (!t) co_return t.error().message();
      co_return format_utc(t->expires_at().time_since_epoch().count());
    }());
  }

  testing::TestCa ca;
  Stub stub;
  std::unique_ptr<testing::LoopbackServer> server;
  http::ClientSettings client;
  std::shared_ptr<testing::FakeClocks> clocks = std::make_shared<testing::FakeClocks>();
  std::unique_ptr<Runtime> runtime;
};

TEST_F(AgentControllerTest, AcceptsAVerifiedTokenAndFallsBackWhenDiscoveryFails) {
  testing::LogCapture logs(log::LevelFilter::Warn);
  const int64_t now = test_tokens::kNow;
  reply(token(now + 3600), 600);
  EXPECT_EQ(fetch(), format_utc(now + 600));  // base + expiresIn, earlier than exp
  EXPECT_TRUE(stub.post_ok);
  reply(token(now + 100), 600);
  EXPECT_EQ(fetch(), format_utc(now + 100));  // exp, earlier
  reply(token(now - 59), 600);                // within the leeway: accepted, already expired
  EXPECT_EQ(fetch(), format_utc(now - 59));
  EXPECT_TRUE(logs.lines().empty());

  stub.discovery = Stub::Discovery::NotFound;
  reply(token(now + 3600));
  EXPECT_EQ(fetch(), format_utc(now + 600));
  stub.discovery = Stub::Discovery::NoJwksUri;
  EXPECT_EQ(fetch(), format_utc(now + 600));
  auto lines = logs.lines();
  ASSERT_EQ(lines.size(), 2u);
  std::string discovery = base() + "/.well-known/openid-configuration";
  EXPECT_THAT(lines[0], HasSubstr("WARN kestro_types::oidc - OIDC discovery at " + discovery +
                                  " failed (Failed OIDC discovery at " + discovery +
                                  ": 404 Not Found, body: no such document); falling back to " +
                                  discovery + "/jwks"));
  EXPECT_THAT(lines[1], HasSubstr("failed (metadata has no jwks_uri); falling back to " +
                                  discovery + "/jwks"));
}

TEST_F(AgentControllerTest, Refusals) {
  const int64_t now = test_tokens::kNow;
  const std::string url = base() + "/token";
  struct Case {
    std::function<void()> arrange;
    std::string message;
    std::string path = "/token";
  };
  std::vector<Case> cases;
  cases.push_back({[&] { reply(token(now + 3600, R"({"alg":"HS256","kid":"zz"})")); },
                   "No key with kid=zz found in JWKS"});
  cases.push_back({[&] { reply(token(now + 3600), 600, 201); },
                   "unable to fetch a token from the Agent Controller (" + url +
                       "). Status code: 201 Created."});
  cases.push_back({[&] { reply(token(now - 61)); }, "token has expired"});
  cases.push_back(
      {[&] { reply(test_tokens::flip_signature_byte(token(now + 3600))); }, "invalid signature"});
  cases.push_back({[&] {
                     std::lock_guard lock(stub.mutex);
                     stub.token_status = 200;
                     stub.token_body = R"({"token":null})";
                   },
                   "Response doesn't have a token!"});
  cases.push_back({[&] {
                     std::lock_guard lock(stub.mutex);
                     stub.token_body = "{}";
                   },
                   "Response doesn't have a token!"});
  cases.push_back({[&] {}, "unable to fetch a token from the Agent Controller: ", "/hop"});
  for (auto& c : cases) {
    c.arrange();
    EXPECT_THAT(fetch(c.path), HasSubstr(c.message));
  }

  // Refused before any request reaches the issuer.
  int discoveries = stub.discovery_requests;
  reply(token(now + 3600, R"({"alg":"HS256"})"));
  EXPECT_EQ(fetch(), "No kid in token");
  reply(token(now + 3600, R"({"alg":"HS256","kid":"k1"})", "https://localhost:1/"));
  EXPECT_EQ(fetch(), "Issuer https://localhost:1/ not found in trusted domains");
  EXPECT_EQ(stub.discovery_requests, discoveries);
}

}  // namespace
}  // namespace kestro::controlplane
