// The proxy as the daemon assembles it (`assemble_proxy`): directives, credentials, certificates
// and events all go through one control-plane client (the in-process fake, issuing interception
// certificates from a test tenant CA), the upstream client trusts the outbound root store, and
// curl is the tool. Everything stays on loopback.

#include <future>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_future.hpp>
#include <fmt/format.h>

#include "control_plane/fake_client.hpp"
#include "proxy/assembly.hpp"
#include "proxy/listener/tcp_server.hpp"
#include "proxy/testing/directives.hpp"
#include "proxy/testing/fixed_gathering.hpp"
#include "proxy/testing/harness.hpp"
#include "testing/fake_clocks.hpp"
#include "testing/log_capture.hpp"
#include "testing/loopback_server.hpp"
#include "testing/test_ca.hpp"
#include "testing/waiting.hpp"

namespace kestro::proxy {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using kestro::testing::LoopbackServer;
using ::testing::HasSubstr;
using ::testing::Not;
using Op = kestro::testing::FakeControlPlaneClient::Op;

constexpr std::string_view kCanary = "CANARY-93c4";

kestro::testing::HttpResponse echo(const kestro::testing::HttpRequest& request) {
  std::string text =
      fmt::format("{} {}\n", std::string(request.method_string()), std::string(request.target()));
  for (const auto& field : request) {
    text += fmt::format("{}: {}\n", std::string(field.name_string()), std::string(field.value()));
  }
  return kestro::testing::text_response(200, std::move(text));
}

std::unique_ptr<LoopbackServer> tls_echo(const kestro::testing::TestCa& ca) {
  auto leaf = ca.issue_for({"localhost", "127.0.0.1"});
  return LoopbackServer::tls(kestro::testing::make_server_tls_context(leaf),
                             [](LoopbackServer::TlsStream& s) -> asio::awaitable<void> {
                               co_await kestro::testing::serve_http(s, echo);
                             });
}

// The assembled handler served on a free loopback port, on a thread of its own.
class AssembledServer {
 public:
  explicit AssembledServer(ProxyAssemblyOptions options) : acceptor_(io_) {
    tcp::endpoint endpoint(asio::ip::make_address("127.0.0.1"), 0);
    acceptor_.open(endpoint.protocol());
    acceptor_.bind(endpoint);
    acceptor_.listen();
    port_ = acceptor_.local_endpoint().port();
    assembled_ = assemble_proxy(std::move(options));
    TcpServerOptions server;
    server.clocks = assembled_.handler->factory().services().clocks;
    asio::co_spawn(io_, run_tcp_server(acceptor_, assembled_.handler, server),
                   [this](std::exception_ptr, Status) { stopped_.set_value(); });
    thread_ = std::thread([this] { io_.run(); });
  }
  ~AssembledServer() {
    asio::post(io_, [this] {
      boost::system::error_code ignored;
      acceptor_.close(ignored);
    });
    (void)stopped_.get_future().wait_for(std::chrono::seconds(10));
    io_.stop();
    thread_.join();
    // The upstream's clients each post the stop of their idle sweep (parked on the clock
    // otherwise, holding the client): the io_context runs once more, here, for them to end.
    assembled_ = {};
    io_.restart();
    io_.poll();
  }
  uint16_t port() const noexcept { return port_; }
  // Runs `task` on the server's thread and waits for it.
  template <class T>
  T run(asio::awaitable<T> task) {
    return asio::co_spawn(io_, std::move(task), asio::use_future).get();
  }

 private:
  asio::io_context io_;
  tcp::acceptor acceptor_;
  uint16_t port_ = 0;
  AssembledProxy assembled_;
  std::promise<void> stopped_;
  std::thread thread_;
};

class AssembledProxyTest : public ::testing::Test {
 protected:
  kestro::testing::TestCa upstream_ca{"Kestro Test Root CA"};
  kestro::testing::TestCa tenant_ca{"Kestro Tenant t1 Root CA"};
  kestro::testing::TempDir dir;
  std::filesystem::path tenant_pem = dir.write("tenant.pem", tenant_ca.certificate_pem());
  // The platform bundle of these tests holds both CAs; the outbound store must drop the tenant's.
  std::filesystem::path bundle =
      dir.write("bundle.pem", upstream_ca.certificate_pem() + tenant_ca.certificate_pem());
  std::shared_ptr<kestro::testing::FakeControlPlaneClient> cp =
      std::make_shared<kestro::testing::FakeControlPlaneClient>();
  std::shared_ptr<EventQueue> events = std::make_shared<EventQueue>(100);
  OutboundRootStore roots;
  std::shared_ptr<kestro::testing::FakeClocks> clocks =
      std::make_shared<kestro::testing::FakeClocks>();
  std::shared_ptr<proxy::testing::FixedAssessmentGathering> gatherer =
      std::make_shared<proxy::testing::FixedAssessmentGathering>();
  std::unique_ptr<AssembledServer> proxy;

  void SetUp() override {
    // Interception certificates are dated by the real clock.
    clocks->set_wall(
        std::chrono::time_point_cast<std::chrono::seconds>(std::chrono::system_clock::now()));
    cp->set_certificate_handler(
        [this](const kestro::testing::FakeControlPlaneClient::CertificateCall& call) {
          return Result<std::string>(tenant_ca.sign_request(call.csr, 3600));
        });
    cp->set_credential("API_KEY", std::string(kCanary) + "-key");
    cp->set_credentials_ttl(300);
    auto loaded = load_native_root_certificates(
        controlplane::CertificateSources{bundle.string(), std::nullopt});
    ASSERT_TRUE(loaded) << loaded.error().message();
    roots.replace(std::make_shared<RootSnapshot>(std::move(*loaded)));
  }

  void start(uint16_t upstream_port) {
    cp->set_directive(controlplane::DirectiveAnswer{
        testing::make_directive(
            {.port = upstream_port,
             .extra_target =
                 R"(,"filters":{"inject":{"http":{"headers":[{"x-api-key":"$API_KEY","action":"replace"}]}}})"}),
        300});
    ProxyAssemblyOptions options;
    options.control_plane = cp;
    options.clocks = clocks;
    options.gatherer = gatherer;
    options.events = events;
    options.roots = &roots;
    options.directive_cache = credentials::make_directive_cache(clocks);
    options.credentials_cache = credentials::make_credentials_cache(clocks);
    options.key_pairs = make_tls_key_pair_cache(clocks);
    options.upstream.proxy_matcher = [] { return http::ProxyMatcher(); };
    proxy = std::make_unique<AssembledServer>(std::move(options));
  }

  std::string curl(uint16_t upstream_port) {
    return testing::run_command(
               fmt::format(
                   "curl -sS --max-time 20 --noproxy '' -x http://127.0.0.1:{} --cacert {} "
                   "https://localhost:{}/echo -w ' status=%{{http_code}}' 2>&1; echo \" exit=$?\"",
                   proxy->port(), tenant_pem.string(), upstream_port))
        .output;
  }

  std::vector<std::string> queued_events() {
    auto batch = proxy->run(events->peek_oldest(100));
    std::vector<std::string> texts;
    for (auto& e : batch.events) texts.push_back(std::move(e.text));
    return texts;
  }
};

TEST_F(AssembledProxyTest, InterceptedRequestGetsTheDirectivesHeaderAndIsReported) {
  auto upstream = tls_echo(upstream_ca);
  start(upstream->port());
  kestro::testing::LogCapture logs(log::LevelFilter::Debug);
  std::string out = curl(upstream->port());
  EXPECT_THAT(out, HasSubstr("GET /echo\n"));
  EXPECT_THAT(out, HasSubstr(fmt::format("x-api-key: {}-key", kCanary)));
  EXPECT_THAT(out, HasSubstr("status=200 exit=0"));
  EXPECT_EQ(cp->calls(Op::GetCertificate), 1u);
  EXPECT_EQ(cp->calls(Op::GetCredentials), 1u);
  // One directive call for the tunnel; its requests start from the tunnel's directive.
  EXPECT_EQ(cp->calls(Op::GetDirective), 1u);

  std::vector<std::string> queued = queued_events();
  ASSERT_EQ(queued.size(), 2u);  // the request's event and the response's
  EXPECT_THAT(queued[0], HasSubstr("\"eventType\":\"http.request\""));
  EXPECT_THAT(queued[1], HasSubstr("\"eventType\":\"http.response\""));
  for (const auto& text : queued) {
    EXPECT_THAT(text, HasSubstr("\"policyId\":\"dir-1\""));
    EXPECT_THAT(text, Not(HasSubstr(kCanary)));
  }
  EXPECT_THAT(logs.text(), Not(HasSubstr(kCanary)));

  // The second request reuses the directive, the credential and the certificate.
  EXPECT_THAT(curl(upstream->port()), HasSubstr("status=200 exit=0"));
  EXPECT_EQ(cp->calls(Op::GetCertificate), 1u);
  EXPECT_EQ(cp->calls(Op::GetCredentials), 1u);
  EXPECT_EQ(cp->calls(Op::GetDirective), 1u);
}

// A plain request's exchange resolves its directive and its credentials with one gathering: the
// credential request carries the assessments that the directive resolution gathered.
TEST_F(AssembledProxyTest, APlainRequestGathersOnceForItsDirectiveAndItsCredentials) {
  auto upstream = tls_echo(upstream_ca);
  start(upstream->port());
  auto plain_curl = [&] {
    return testing::run_command(
               fmt::format("curl -sS --max-time 20 --noproxy '' -x http://127.0.0.1:{} "
                           "http://localhost:{}/echo -w ' status=%{{http_code}}' 2>&1; echo \" "
                           "exit=$?\"",
                           proxy->port(), upstream->port()))
        .output;
  };
  std::string out = plain_curl();
  EXPECT_THAT(out, HasSubstr(fmt::format("x-api-key: {}-key", kCanary)));
  EXPECT_THAT(out, HasSubstr("status=200 exit=0"));
  EXPECT_EQ(cp->calls(Op::GetDirective), 1u);
  EXPECT_EQ(cp->calls(Op::GetCredentials), 1u);
  EXPECT_EQ(gatherer->calls.load(), 1);
  // The next exchange gathers again, once, and finds both in their caches.
  EXPECT_THAT(plain_curl(), HasSubstr("status=200 exit=0"));
  EXPECT_EQ(cp->calls(Op::GetDirective), 1u);
  EXPECT_EQ(cp->calls(Op::GetCredentials), 1u);
  EXPECT_EQ(gatherer->calls.load(), 2);
}

TEST_F(AssembledProxyTest, UpstreamSignedByTheTenantCaIsRefused) {
  auto upstream = tls_echo(tenant_ca);
  start(upstream->port());
  std::string out = curl(upstream->port());
  EXPECT_THAT(out, HasSubstr("status=504 exit=0"));
  EXPECT_THAT(out, Not(HasSubstr("GET /echo")));
  EXPECT_EQ(upstream->wait_for_handshake_failures(1), 1u);
}

TEST_F(AssembledProxyTest, PassThroughTunnelsAreReportedOnTheQueue) {
  auto upstream = tls_echo(upstream_ca);
  start(upstream->port());
  cp->set_directive(controlplane::DirectiveAnswer{
      testing::make_directive(
          {.client_workload = R"({"id":"cw","name":"c","tls":false})", .port = upstream->port()}),
      300});
  std::string out =
      testing::run_command(
          fmt::format("curl -sS --max-time 20 --noproxy '' -x http://127.0.0.1:{} --cacert {} "
                      "https://localhost:{}/echo 2>&1; echo \" exit=$?\"",
                      proxy->port(), (dir.path() / "bundle.pem").string(), upstream->port()))
          .output;
  EXPECT_THAT(out, HasSubstr("GET /echo"));
  EXPECT_THAT(out, Not(HasSubstr("x-api-key")));
  EXPECT_EQ(cp->calls(Op::GetCertificate), 0u);
  std::vector<std::string> queued;
  // The close event is queued once the relay has ended, a moment after curl's exit.
  kestro::testing::wait_until(
      [&] {
        queued = queued_events();
        return queued.size() >= 2;
      },
      "the tunnel's open and close events");
  ASSERT_EQ(queued.size(), 2u);
  EXPECT_THAT(queued[0], HasSubstr("\"eventType\":\"tcp.open\""));
  EXPECT_THAT(queued[1], HasSubstr("\"eventType\":\"tcp.close\""));
}

}  // namespace
}  // namespace kestro::proxy
