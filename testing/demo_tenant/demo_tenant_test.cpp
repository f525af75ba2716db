#include "demo_tenant/demo_tenant.hpp"

#include <sys/wait.h>

#include <cstdio>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>
#include <grpcpp/grpcpp.h>

#include "control_plane/fake_control_plane.hpp"
#include "controlplane/proto/kestro.grpc.pb.h"
#include "loopback_server.hpp"
#include "test_ca.hpp"

namespace kestro::testing {
namespace {

constexpr std::string_view kDirectives = R"({
  "tenant": "acme", "stack_domain": "demo.test",
  "credentials": {"API_TOKEN": "tok-1", "QUERY_KEY": "key-2"},
  "directives": {
    "bearer.demo.test": {"version": "1.0.0", "id": "d-bearer"},
    "query.demo.test": {"version": "1.0.0", "id": "d-query"}
  }
})";

struct Ran {
  int status = -1;
  std::string output;
};

// Runs a shell command line built by the test itself (no outside text in it).
Ran run(const std::string& command) {
  Ran ran;
  FILE* pipe = popen((command + " 2>&1").c_str(), "r");
  if (!pipe) return ran;
  char buffer[4096];
  size_t n = 0;
  while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0) ran.output.append(buffer, n);
  int status = pclose(pipe);
  ran.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return ran;
}

std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream out;
  out << in.rdbuf();
  return out.str();
}

TEST(DemoDirectives, ReadsTheFileAndNamesWhatIsWrong) {
  auto good = parse_demo_directives(kDirectives);
  ASSERT_TRUE(good) << good.error().message();
  EXPECT_EQ(good->tenant, "acme");
  EXPECT_EQ(good->stack_domain, "demo.test");
  EXPECT_EQ(good->credentials.at("QUERY_KEY"), "key-2");
  EXPECT_EQ(good->directives.at("bearer.demo.test"), R"({"id":"d-bearer","version":"1.0.0"})");

  struct Case {
    std::string text;
    std::string message;
  };
  const Case cases[] = {
      {"[]", "directive file: the text must be an object"},
      {R"({"stack_domain":"s","directives":{}})", "directive file: \"tenant\" must be a string"},
      {R"({"tenant":"t","stack_domain":"s"})",
       "directive file: \"directives\" must be an object of host names"},
      {R"({"tenant":"t","stack_domain":"s","directives":{"h":1}})",
       "directive file: the directive of \"h\" must be an object"},
      {R"({"tenant":"t","stack_domain":"s","credentials":{"A":2},"directives":{}})",
       "directive file: credential \"A\" must be a string"},
  };
  for (const Case& c : cases) {
    auto parsed = parse_demo_directives(c.text);
    ASSERT_FALSE(parsed) << c.text;
    EXPECT_EQ(parsed.error().message(), c.message) << c.text;
  }
  EXPECT_FALSE(parse_demo_directives("{"));
}

TEST(DemoDirectives, AnswersByTargetHostAndReleasesNamedCredentials) {
  auto d = parse_demo_directives(kDirectives);
  ASSERT_TRUE(d);
  const std::string request =
      R"({"network":{"proxyPort":8000,"sourceIP":"127.0.0.1","sourcePort":0,"targetHost":"query.demo.test","targetPort":443,"transportProtocol":"TCP"},"version":"1.0.0"})";
  EXPECT_EQ(directive_for_request(*d, request), R"({"id":"d-query","version":"1.0.0"})");
  EXPECT_EQ(directive_for_request(*d, R"({"network":{"targetHost":"example.com"}})"), std::nullopt);
  EXPECT_EQ(directive_for_request(*d, "not json"), std::nullopt);

  auto released = credentials_for_request(
      *d, R"({"credentials":["QUERY_KEY","$API_TOKEN"],"directiveId":"d"})");
  ASSERT_TRUE(released) << released.error().message();
  EXPECT_EQ(
      *released,
      R"({"credentials":[{"name":"QUERY_KEY","value":"key-2"},{"name":"$API_TOKEN","value":"tok-1"}],"version":"1.0.0"})");
  auto unknown = credentials_for_request(*d, R"({"credentials":["NOPE"]})");
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().message(), "no credential named \"NOPE\"");
}

TEST(DemoPosture, DirectivesHoldOnlyForAssessmentsWithTheirFacts) {
  auto d = parse_demo_directives(
      R"({"tenant":"t","stack_domain":"s","directives":{"h":{}},"posture":{"h":{)"
      R"("workload":{"/host/machineId":"m-1","/host/networkInterfaces/*/ipv4Addresses/*":"192.0.2.2"},)"
      R"("agent":{"/os/environment/CLIENT_WORKLOAD_ID":"cw"}}}})");
  ASSERT_TRUE(d) << d.error().message();
  const std::string agent = R"({"os":{"environment":{"CLIENT_WORKLOAD_ID":"cw"}}})";
  auto workload = [](std::string machine, std::string address) {
    return R"({"host":{"hostname":"x","machineId":")" + machine +
           R"(","networkInterfaces":[{"name":"a","ipv4Addresses":[]},{"name":"b","ipv4Addresses":["10.0.0.1",")" +
           address + R"("]}]}})";
  };
  struct Case {
    std::string agent, workload;
    std::optional<std::string> failure;
  };
  const Case cases[] = {
      {agent, workload("m-1", "192.0.2.2"), std::nullopt},
      {agent, workload("m-2", "192.0.2.2"), "workload /host/machineId is not \"m-1\""},
      {agent, workload("m-1", "192.0.2.9"),
       "workload /host/networkInterfaces/*/ipv4Addresses/* is not \"192.0.2.2\""},
      {"{}", workload("m-1", "192.0.2.2"),
       "agent /os/environment/CLIENT_WORKLOAD_ID is not \"cw\""},
      {agent, "not json", "workload /host/machineId is not \"m-1\""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(posture_failure(*d, "h", c.agent, c.workload), c.failure) << c.workload;
  }
  EXPECT_EQ(posture_failure(*d, "other", "{}", "{}"), std::nullopt);  // no conditions
  auto bad = parse_demo_directives(
      R"({"tenant":"t","stack_domain":"s","directives":{},"posture":{"h":{"host":{}}}})");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(),
            "directive file: the posture of \"h\" holds only \"agent\" and \"workload\" objects");
}

TEST(DemoPosture, LoggedAssessmentsHideTokensAndSignatures) {
  const std::string agent =
      R"({"aws":{"stsGetCallerIdentity":{"headers":{"authorization":"AWS4-HMAC-SHA256 Signature=abc","x-amz-date":"d"},"region":"r"}},)"
      R"("oidc":{"identityToken":"eyJ.secret.sig"},"version":"1.0.0"})";
  EXPECT_EQ(
      redacted_assessment(agent),
      R"({"aws":{"stsGetCallerIdentity":{"headers":{"authorization":"<redacted>","x-amz-date":"<redacted>"},"region":"r"}},)"
      R"("oidc":{"identityToken":"<redacted>"},"version":"1.0.0"})");
  // The command stream's wrapped text is unwrapped.
  EXPECT_EQ(redacted_assessment(R"({"agent_assessment":"{\"oidc\":{\"identityToken\":\"t\"}}"})"),
            R"({"oidc":{"identityToken":"<redacted>"}})");
  EXPECT_EQ(redacted_assessment("{"), "<unreadable>");
}

class DemoTenantServers : public ::testing::Test {
 protected:
  TempDir dir;
  // A plain server the tenant fronts with TLS, as it does the S3 stub and the git host.
  std::unique_ptr<LoopbackServer> backend = LoopbackServer::plain(
      [](boost::asio::ip::tcp::socket& socket) -> boost::asio::awaitable<void> {
        co_await serve_http(socket, [](const HttpRequest& request) {
          return text_response(200, "plain backend saw " + std::string(request.target()) + "\n");
        });
      });
  std::unique_ptr<DemoTenant> tenant;

  void SetUp() override {
    auto directives = parse_demo_directives(kDirectives);
    ASSERT_TRUE(directives);
    DemoTenantOptions options;
    options.directives = std::move(*directives);
    options.state_dir = dir.path();
    options.fronts["plain.demo.test"] = backend->port();
    tenant = std::make_unique<DemoTenant>(std::move(options));
  }

  Ran curl(const std::string& url, const std::string& extra = "") {
    return run(
        "curl -sS --max-time 20 --proxy http://127.0.0.1:" + std::to_string(tenant->router_port()) +
        " --cacert " + tenant->web_ca_file().string() + " " + extra + " '" + url + "'");
  }
};

TEST_F(DemoTenantServers, RoutesTheTenantsNamesAndRefusesEveryOther) {
  auto echo =
      curl("https://bearer.demo.test/hello?x=1", "-H 'Authorization: Bearer from-the-proxy'");
  EXPECT_EQ(echo.status, 0) << echo.output;
  // The upstream answers without its input: nothing injected ever travels back to the tool.
  EXPECT_EQ(echo.output, "hello from bearer.demo.test\n");
  EXPECT_EQ(read_file(tenant->upstream_log()),
            "bearer.demo.test GET /hello?x=1 authorization=Bearer from-the-proxy\n");

  auto front = curl("https://plain.demo.test/repo.git/info/refs");
  EXPECT_EQ(front.status, 0) << front.output;
  EXPECT_EQ(front.output, "plain backend saw /repo.git/info/refs\n");

  auto ca = curl("https://acme.test/api/v1/root-ca");
  EXPECT_EQ(ca.status, 0) << ca.output;
  EXPECT_EQ(ca.output, read_file(tenant->tenant_ca_file()));

  auto discovery = curl("https://acme.id.demo.test/.well-known/openid-configuration");
  EXPECT_EQ(discovery.status, 0) << discovery.output;
  EXPECT_NE(discovery.output.find(R"("issuer":"https://acme.id.demo.test")"), std::string::npos)
      << discovery.output;

  auto registration =
      curl("https://acme.api.demo.test/api/agents", "-X POST -H 'Authorization: Bearer t' -d '{}'");
  EXPECT_EQ(registration.status, 0) << registration.output;
  EXPECT_EQ(registration.output, "{}");

  // Another name, or a tenant name on another port, never leaves the router.
  for (const std::string url : {"https://example.com/", "https://bearer.demo.test:8443/"}) {
    auto refused = curl(url);
    EXPECT_EQ(refused.status, 56) << url << ": " << refused.output;
    EXPECT_NE(refused.output.find("502"), std::string::npos) << refused.output;
  }
}

TEST_F(DemoTenantServers, StateFileNamesThePortsAndFiles) {
  std::string state = read_file(tenant->state_file());
  EXPECT_NE(state.find("DEMO_ROUTER_PORT='" + std::to_string(tenant->router_port()) + "'\n"),
            std::string::npos);
  EXPECT_NE(state.find("DEMO_TENANT_CA='" + tenant->tenant_ca_file().string() + "'\n"),
            std::string::npos);
  EXPECT_NE(state.find("DEMO_ISSUER='https://acme.id.demo.test'\n"), std::string::npos);
  // The shell reads the same values back.
  auto sourced = run("set -e; . '" + tenant->state_file().string() +
                     "'; echo \"$DEMO_ROUTER_PORT $DEMO_STACK_DOMAIN\"");
  EXPECT_EQ(sourced.output, std::to_string(tenant->router_port()) + " demo.test\n");
}

TEST_F(DemoTenantServers, ControlPlaneAnswersPoliciesCredentialsAndCertificates) {
  grpc::SslCredentialsOptions ssl;
  ssl.pem_root_certs = read_file(tenant->web_ca_file());
  grpc::ChannelArguments args;
  args.SetSslTargetNameOverride("acme.ec.demo.test");
  uint16_t port = tenant->routes().at("acme.ec.demo.test:443");
  auto channel = grpc::CreateCustomChannel("127.0.0.1:" + std::to_string(port),
                                           grpc::SslCredentials(ssl), args);
  auto stub = kestro::TavelCommander::NewStub(channel);

  auto deadline = [] { return std::chrono::system_clock::now() + std::chrono::seconds(20); };
  {
    grpc::ClientContext context;
    context.set_deadline(deadline());
    kestro::PolicyRequest request;
    request.set_client_request(R"({"network":{"targetHost":"bearer.demo.test","targetPort":443}})");
    kestro::PolicyResponse response;
    auto status = stub->GetPolicy(&context, request, &response);
    ASSERT_TRUE(status.ok()) << status.error_message();
    EXPECT_EQ(response.policy(), R"({"id":"d-bearer","version":"1.0.0"})");
    auto ttl = context.GetServerInitialMetadata().find("cache-control");
    ASSERT_NE(ttl, context.GetServerInitialMetadata().end());
    EXPECT_EQ(std::string(ttl->second.data(), ttl->second.size()), "max-age=300");
  }
  {
    grpc::ClientContext context;
    context.set_deadline(deadline());
    kestro::PolicyRequest request;
    request.set_client_request(R"({"network":{"targetHost":"elsewhere.test"}})");
    kestro::PolicyResponse response;
    EXPECT_EQ(stub->GetPolicy(&context, request, &response).error_code(),
              grpc::StatusCode::NOT_FOUND);
  }
  {
    grpc::ClientContext context;
    context.set_deadline(deadline());
    kestro::CredentialsRequest request;
    request.set_credentials_request(R"({"credentials":["API_TOKEN"]})");
    kestro::CredentialsResponse response;
    auto status = stub->GetCredentials(&context, request, &response);
    ASSERT_TRUE(status.ok()) << status.error_message();
    EXPECT_EQ(response.credentials(),
              R"({"credentials":[{"name":"API_TOKEN","value":"tok-1"}],"version":"1.0.0"})");
  }
  {
    auto made =
        run("openssl req -new -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout " +
            (dir.path() / "leaf.key").string() +
            " -subj /CN=bearer.demo.test -addext subjectAltName=DNS:bearer.demo.test -out " +
            (dir.path() / "leaf.csr").string());
    ASSERT_EQ(made.status, 0) << made.output;
    grpc::ClientContext context;
    context.set_deadline(deadline());
    kestro::CertificateRequest request;
    request.set_certificate_signing_request(read_file(dir.path() / "leaf.csr"));
    kestro::CertificateResponse response;
    auto status = stub->GetCertificate(&context, request, &response);
    ASSERT_TRUE(status.ok()) << status.error_message();
    std::ofstream(dir.path() / "chain.pem") << response.certificate_chain();
    auto verified = run("openssl verify -CAfile " + tenant->tenant_ca_file().string() + " " +
                        (dir.path() / "chain.pem").string());
    EXPECT_EQ(verified.status, 0) << verified.output;
  }
  {
    grpc::ClientContext context;
    context.set_deadline(deadline());
    kestro::EventRequests request;
    request.set_events(R"([{"event":"one"}])");
    kestro::EventResponse response;
    ASSERT_TRUE(stub->ReportEvents(&context, request, &response).ok());
    EXPECT_EQ(read_file(tenant->events_log()), "[{\"event\":\"one\"}]\n");
  }
}

}  // namespace
}  // namespace kestro::testing
