// Forwarding through an upstream proxy named by the environment: curl through the in-process
// proxy, which reaches the loopback echo servers through a real tinyproxy (absolute form for
// http, a CONNECT tunnel for https).

#include <memory>
#include <string>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/cli.hpp"
#include "http/proxy_matcher.hpp"
#include "proxy/events/event_queue.hpp"
#include "proxy/filters/connect_to_server.hpp"
#include "proxy/integration/pipeline_fixtures.hpp"
#include "testing/child_process.hpp"
#include "testing/log_capture.hpp"
#include "testing/run_awaitable.hpp"
#include "testing/tinyproxy.hpp"

namespace kestro::proxy::testing {
namespace {

using kestro::testing::Tinyproxy;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using ::testing::StartsWith;

// The real upstream with its proxy matcher read from `variables` (an environment of the test's
// own; the process environment is not read).
HttpUpstreamOptions upstream_with_environment(
    const kestro::testing::TestCa& ca, std::map<std::string, std::string, std::less<>> variables) {
  auto env = std::make_shared<cli::MapEnvironment>(std::move(variables));
  HttpUpstreamOptions options = upstream_trusting(ca);
  options.environment = env;
  options.proxy_matcher = [env] {
    return http::ProxyMatcher::from_system(*env, *http::platform_proxy_settings());
  };
  return options;
}

HarnessConfig with_events(std::shared_ptr<EventQueuing> events) {
  HarnessConfig config;
  config.events = std::move(events);
  return config;
}

constexpr std::string_view kInjectHeader =
    R"({"headers": [{"x-api-key": "$API_KEY", "action": "replace"}]})";

struct Route {
  std::string name;
  bool tls;
};

class ThroughTinyproxy : public ::testing::TestWithParam<Route> {
 protected:
  void SetUp() override {
    if (!Tinyproxy::installed()) GTEST_SKIP() << "tinyproxy is not installed";
  }
};

TEST_P(ThroughTinyproxy, CarriesTheRequestWithItsInjectedHeader) {
  kestro::testing::LogCapture logs(log::LevelFilter::Trace);
  kestro::testing::TestCa ca;
  auto server = GetParam().tls ? tls_echo(ca) : plain_echo();
  Tinyproxy tinyproxy;
  // Each scheme has its own variable; the other one names a port where nothing listens, so a
  // request that took the wrong one fails.
  std::string nowhere = fmt::format("http://127.0.0.1:{}", kestro::testing::free_loopback_port());
  std::string key = std::string(kCanary) + "-key";
  auto events = std::make_shared<EventQueue>(size_t{100});
  ProxyHarness proxy(
      with_events(events),
      pipeline(upstream_with_environment(
                   ca, {{"HTTP_PROXY", GetParam().tls ? nowhere : tinyproxy.url()},
                        {"https_proxy", GetParam().tls ? tinyproxy.url() : nowhere}}),
               directive_from_json(directive_json(server->port(), GetParam().tls, kInjectHeader)),
               {{"API_KEY", key}}));
  auto out =
      run_command(curl(proxy.port(), fmt::format("-H 'x-api-key: mine' http://localhost:{}/p/q?a=1",
                                                 server->port())));
  ASSERT_EQ(out.exit_code, 0) << out.output;
  EXPECT_THAT(out.output, StartsWith("GET /p/q?a=1\n")) << out.output;
  EXPECT_THAT(out.output, HasSubstr("x-api-key: " + key + "\n"));
  EXPECT_THAT(out.output, Not(HasSubstr("mine")));
  std::string upstream = fmt::format("localhost:{}", server->port());
  if (GetParam().tls) {
    // The proxy saw only the tunnel; TLS to the server ran inside it.
    EXPECT_THAT(tinyproxy.requests(), ElementsAre(fmt::format("CONNECT {} HTTP/1.1", upstream)));
    EXPECT_THAT(out.output, Not(HasSubstr("Via:")));
  } else {
    EXPECT_THAT(tinyproxy.requests(),
                ElementsAre(fmt::format("GET http://{}/p/q?a=1 HTTP/1.1", upstream)));
    EXPECT_THAT(out.output, HasSubstr("(tinyproxy/"));
  }
  EXPECT_EQ(server->connections(), 1u);
  EXPECT_THAT(logs.text(),
              HasSubstr(fmt::format("upstream HTTP proxy {} intercepts request for {}://{}/p/q",
                                    tinyproxy.url(), GetParam().tls ? "https" : "http", upstream)));
  EXPECT_THAT(logs.text(), Not(HasSubstr(kCanary)));
  std::string queued = kestro::testing::run_awaitable(events->joined_texts());
  EXPECT_THAT(queued, HasSubstr(R"("eventType":"http.request")"));
  EXPECT_THAT(queued, Not(HasSubstr(kCanary)));
  EXPECT_EQ(proxy.metrics().credential_injections().value({"http", "success"}), 1u);
}

// The proxy's credentials in its address are never sent on, nor shown: a proxy that demands
// them refuses, and the refusal reaches the client without them.
TEST_P(ThroughTinyproxy, CredentialsInTheProxyAddressAreNeitherSentNorShown) {
  kestro::testing::LogCapture logs(log::LevelFilter::Trace);
  kestro::testing::TestCa ca;
  auto server = GetParam().tls ? tls_echo(ca) : plain_echo();
  std::string password = std::string(kCanary) + "-proxy-pw";
  Tinyproxy tinyproxy("BasicAuth proxyuser " + password + "\n");
  std::string with_credentials =
      fmt::format("http://proxyuser:{}@127.0.0.1:{}", password, tinyproxy.port());
  auto events = std::make_shared<EventQueue>(size_t{100});
  ProxyHarness proxy(
      with_events(events),
      pipeline(upstream_with_environment(
                   ca, {{"HTTP_PROXY", with_credentials}, {"HTTPS_PROXY", with_credentials}}),
               directive_from_json(directive_json(server->port(), GetParam().tls, "{}"))));
  auto out =
      run_command(curl(proxy.port(), fmt::format("-i http://localhost:{}/", server->port())));
  if (GetParam().tls) {
    // The tunnel is refused: the exchange fails as any connection failure does.
    EXPECT_THAT(out.output, StartsWith("HTTP/1.1 504 ")) << out.output;
    EXPECT_THAT(out.output, HasSubstr(std::string(filters::kUpstreamFailurePrefix)));
    EXPECT_THAT(out.output, HasSubstr("407 Proxy Authentication Required"));
    EXPECT_THAT(tinyproxy.requests(),
                ElementsAre(fmt::format("CONNECT localhost:{} HTTP/1.1", server->port())));
  } else {
    // A status from the upstream proxy is an answer like any other and goes back as it came
    // (tinyproxy speaks HTTP/1.0; the proxy answers in its own version, the framing it chose).
    EXPECT_THAT(out.output, StartsWith("HTTP/1.1 407 ")) << out.output;
    EXPECT_THAT(out.output, HasSubstr("407 Proxy Authentication Required"));
    EXPECT_THAT(tinyproxy.requests(),
                ElementsAre(fmt::format("GET http://localhost:{}/ HTTP/1.1", server->port())));
  }
  EXPECT_EQ(server->connections(), 0u);
  EXPECT_THAT(logs.text(),
              HasSubstr(fmt::format("upstream HTTP proxy http://127.0.0.1:{} intercepts",
                                    tinyproxy.port())));
  EXPECT_THAT(logs.text(), Not(HasSubstr(kCanary)));
  EXPECT_THAT(logs.text(), Not(HasSubstr("proxyuser")));
  EXPECT_THAT(out.output, Not(HasSubstr(kCanary)));
  EXPECT_THAT(out.output, Not(HasSubstr("proxyuser")));
  std::string queued = kestro::testing::run_awaitable(events->joined_texts());
  EXPECT_THAT(queued, HasSubstr(R"("eventType":"http.request")"));
  EXPECT_THAT(queued, Not(HasSubstr(kCanary)));
  EXPECT_THAT(queued, Not(HasSubstr("proxyuser")));
}

INSTANTIATE_TEST_SUITE_P(PlainAndTls, ThroughTinyproxy,
                         ::testing::Values(Route{"Http", false}, Route{"Https", true}),
                         [](const auto& info) { return info.param.name; });

TEST(UpstreamProxy, OneThatCannotBeReachedIs504NamingItsAddress) {
  kestro::testing::LogCapture logs(log::LevelFilter::Trace);
  kestro::testing::TestCa ca;
  auto server = plain_echo();
  uint16_t closed = kestro::testing::free_loopback_port();
  ProxyHarness proxy(
      {},
      pipeline(
          upstream_with_environment(
              ca, {{"HTTP_PROXY", fmt::format("http://someone:{}@127.0.0.1:{}", kCanary, closed)}}),
          directive_from_json(directive_json(server->port(), false, "{}"))));
  auto out =
      run_command(curl(proxy.port(), fmt::format("-i http://localhost:{}/", server->port())));
  EXPECT_THAT(out.output, StartsWith("HTTP/1.1 504 ")) << out.output;
  EXPECT_THAT(out.output, HasSubstr(fmt::format("{}TCP connect to HTTP proxy 127.0.0.1:{} failed: ",
                                                filters::kUpstreamFailurePrefix, closed)));
  EXPECT_EQ(server->connections(), 0u);
  EXPECT_THAT(logs.text(), Not(HasSubstr(kCanary)));
  EXPECT_THAT(out.output, Not(HasSubstr(kCanary)));
}

TEST(UpstreamProxy, NoProxyListSendsTheDestinationDirect) {
  if (!Tinyproxy::installed()) GTEST_SKIP() << "tinyproxy is not installed";
  kestro::testing::TestCa ca;
  auto server = plain_echo();
  Tinyproxy tinyproxy;
  ProxyHarness proxy({},
                     pipeline(upstream_with_environment(
                                  ca, {{"HTTP_PROXY", tinyproxy.url()}, {"NO_PROXY", "localhost"}}),
                              directive_from_json(directive_json(server->port(), false, "{}"))));
  auto out = run_command(curl(proxy.port(), fmt::format("http://localhost:{}/d", server->port())));
  EXPECT_THAT(out.output, StartsWith("GET /d\n")) << out.output;
  EXPECT_THAT(tinyproxy.requests(), IsEmpty());
}

}  // namespace
}  // namespace kestro::proxy::testing
