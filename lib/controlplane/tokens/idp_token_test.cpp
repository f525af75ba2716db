#include "controlplane/tokens/idp_token.hpp"

#include <mutex>

#include <boost/beast/http/field.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/runtime.hpp"
#include "testing/loopback_server.hpp"
#include "url/percent.hpp"

namespace kestro::controlplane {
namespace {

namespace asio = boost::asio;
using ::testing::HasSubstr;

types::ClientId client_id(const char* resource, const char* identity) {
  return *types::ClientId::create("stack", "acme", resource, identity, "1234");
}

TEST(Attestation, DocumentsAreSortedAndKeyedByTheIdentityKind) {
  EXPECT_EQ(*attestation_document(client_id("identity", "kubernetes_serviceaccount_token"),
                                  KubernetesAttestation{"sa"}),
            R"({"k8s":{"serviceAccountToken":"sa"},"version":"1.0.0"})");
  AwsAttestation ec2;
  ec2.ec2 = assessment::AwsEc2Metadata{"doc", "sig"};
  EXPECT_EQ(
      *attestation_document(client_id("identity", "aws_role"), ec2),
      R"({"aws":{"instanceIdentityDocument":"doc","instanceIdentityDocumentSignature":"sig"},"version":"1.0.0"})");
  EXPECT_EQ(*attestation_document(client_id("identity", "aws_role"), AwsAttestation{}),
            R"({"aws":{},"version":"1.0.0"})");
  assessment::TrustedOidcToken token{assessment::TrustedOidcTokenKind::Github, "jwt"};
  EXPECT_EQ(*attestation_document(client_id("identity", "github_idtoken"), token),
            R"({"github":{"identityToken":"jwt"},"version":"1.0.0"})");
  EXPECT_EQ(*attestation_document(client_id("identity", "aws_role"), token),
            R"({"aws":{"identityToken":"jwt"},"version":"1.0.0"})");
  auto user = attestation_document(client_id("user_identity", "oidc"), token);
  ASSERT_FALSE(user);
  EXPECT_EQ(user.error().message(),
            "User identity client ID cannot be used as a client credentials OAuth client ID.");
}

TEST(RequestIdpToken, RepliesAndTheirErrors) {
  std::mutex mutex;
  unsigned status = 200;
  std::string body;
  std::string last_body, last_resource_set;
  size_t requests = 0;
  auto server =
      testing::LoopbackServer::plain([&](asio::ip::tcp::socket& s) -> asio::awaitable<void> {
        co_await testing::serve_http(s, [&](const testing::HttpRequest& req) {
          std::lock_guard lock(mutex);
          ++requests;
          last_body = req.body();
          last_resource_set = std::string(req["X-Kestro-ResourceSet"]);
          auto res = testing::text_response(status, body);
          if (status == 302) res.set(boost::beast::http::field::location, "/elsewhere");
          return res;
        });
      });
  auto runtime = Runtime::create({1, 2});
  ASSERT_TRUE(runtime);
  std::string id_url = "http://127.0.0.1:" + std::to_string(server->port());
  auto run = [&](unsigned s, std::string b,
                 std::optional<std::string> resource_set = std::nullopt) {
    {
      std::lock_guard lock(mutex);
      status = s;
      body = std::move(b);
    }
    return (*runtime)->block_on(request_idp_token(
        id_url, resource_set, client_id("identity", "kubernetes_serviceaccount_token"),
        KubernetesAttestation{"sa"}));
  };
  auto ok = run(200, R"({"access_token":"t","expires_in":60,"token_type":"Bearer","scope":"s"} )",
                "rs-1");
  ASSERT_TRUE(ok) << ok.error().message();
  EXPECT_EQ(ok->access_token, "t");
  auto form = url::parse_form_urlencoded(last_body);
  ASSERT_EQ(form.size(), 3u);
  EXPECT_EQ(form[0].first, "grant_type");
  EXPECT_EQ(form[0].second, "client_credentials");
  EXPECT_EQ(form[1].second, "kestro:stack:acme:identity:kubernetes_serviceaccount_token:1234");
  EXPECT_EQ(form[2].second, R"({"k8s":{"serviceAccountToken":"sa"},"version":"1.0.0"})");
  EXPECT_EQ(last_resource_set, "rs-1");

  struct Case {
    unsigned status;
    std::string body;
    std::string message;
  };
  for (
      const Case& c : std::vector<Case>{
          {201, R"({"access_token":"t","expires_in":60,"token_type":"Bearer","scope":"s"})",
           "Failed to obtain access token. HTTP response status: 201 Created"},
          {400, R"({"error":"invalid_client"})",
           "Failed to obtain access token. HTTP response status: 400 Bad Request. Server error: invalid_client."},
          {400, R"({"error":""})",
           "Failed to obtain access token. HTTP response status: 400 Bad Request"},
          {400, "not json", "Failed to obtain access token. HTTP response status: 400 Bad Request"},
          {302, "", "Failed to obtain access token. HTTP response status: 302 Found"},
          {200, R"({"access_token":"t","expires_in":60,"token_type":"Bearer"})",
           "missing field `scope`"},
      }) {
    auto r = run(c.status, c.body);
    ASSERT_FALSE(r);
    EXPECT_THAT(r.error().message(), HasSubstr(c.message));
  }
  size_t before = requests;
  auto bad = run(200, "", "a\nb");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "Invalid resource set: failed to parse header value");
  EXPECT_EQ(requests, before);
}

}  // namespace
}  // namespace kestro::controlplane
