// The client-credentials exchange against a loopback token endpoint (HTTPS with the test CA).

#include <atomic>

#include <gtest/gtest.h>

#include "base/base64.hpp"
#include "desktop/login/token_exchange.hpp"
#include "testing/loopback_server.hpp"
#include "testing/run_awaitable.hpp"
#include "testing/test_ca.hpp"

namespace kestro::desktop {
namespace {

using kestro::testing::HttpRequest;
using kestro::testing::HttpResponse;
using kestro::testing::LoopbackServer;

TEST(KestroTokenExchange, TokenExpiryIsItsOwnExpAndUndecodableTokensFail) {
  kestro::testing::TestCa ca;
  auto leaf = ca.issue_for({"127.0.0.1"});
  const std::string jwt =
      encode_base64url_unpadded(R"({"alg":"RS256"})") + "." +
      encode_base64url_unpadded(R"({"iss":"https://acme.id.example","exp":1800000000})") + ".c2ln";
  std::atomic<int> variant{0};
  std::string seen_body;
  auto server = LoopbackServer::tls(
      kestro::testing::make_server_tls_context(leaf),
      [&](LoopbackServer::TlsStream& stream) -> boost::asio::awaitable<void> {
        co_await kestro::testing::serve_http(stream, [&](const HttpRequest& request) {
          seen_body = request.body();
          HttpResponse response(boost::beast::http::status::ok, 11);
          response.set(boost::beast::http::field::content_type, "application/json");
          const std::string token = variant == 0 ? jwt : "not-a-jwt";
          response.body() = R"({"access_token":")" + token +
                            R"(","expires_in":5,"token_type":"Bearer","scope":"x"})";
          return response;
        });
      });
  http::ClientSettings settings;
  settings.extra_root_pems = {ca.certificate_pem()};
  settings.proxy = http::ProxyMatcher();
  const std::string base = "https://" + server->authority();
  KestroTokenExchange exchange(system_clocks(), settings,
                               [base](const types::Tenancy&) { return base; });
  auto client_id = types::parse_client_id("kestro:prod:acme:identity:oidc_id_token:ci");
  ASSERT_TRUE(client_id);
  const types::Tenancy tenancy{"acme", "example"};
  controlplane::ClientCredentialsAttestation attestation =
      assessment::TrustedOidcToken{assessment::TrustedOidcTokenKind::Oidc, "ci-token"};

  auto token = kestro::testing::run_awaitable(
      exchange.exchange_client_credentials(tenancy, *client_id, std::nullopt, attestation));
  ASSERT_TRUE(token) << format_error_chain(token.error());
  EXPECT_EQ(token->expires_at.time_since_epoch().count(), 1800000000);
  EXPECT_EQ(token->access_token, jwt);
  EXPECT_NE(seen_body.find("grant_type=client_credentials"), std::string::npos) << seen_body;

  variant = 1;
  auto bad = kestro::testing::run_awaitable(
      exchange.exchange_client_credentials(tenancy, *client_id, std::nullopt, attestation));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "Unable to decode Kestro access token");
  EXPECT_NE(bad.error().cause(), nullptr);
  EXPECT_EQ(format_error_chain(bad.error()).find("not-a-jwt"), std::string::npos);
}

}  // namespace
}  // namespace kestro::desktop
