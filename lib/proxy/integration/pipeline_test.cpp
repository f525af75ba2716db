// The request pipeline end to end: curl through the in-process proxy to loopback echo servers
// (plain HTTP and HTTPS with the test CA), with a fixed directive and credentials from a map.

#include <atomic>
#include <filesystem>
#include <fstream>

#include <boost/asio/ip/tcp.hpp>
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/ascii.hpp"
#include "proxy/exchange/body_codec.hpp"
#include "proxy/filters/connect_to_server.hpp"
#include "proxy/filters/loop_blocker.hpp"
#include "proxy/integration/pipeline_fixtures.hpp"
#include "proxy/testing/harness.hpp"
#include "testing/child_process.hpp"
#include "testing/log_capture.hpp"
#include "testing/loopback_server.hpp"
#include <openssl/ssl.h>
#include "testing/test_ca.hpp"

namespace kestro::proxy::testing {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

constexpr std::string_view kInjectAll = R"({
  "headers": [{"x-api-key": "$API_KEY", "action": "replace"}],
  "queryParameters": [{"token": "$TOKEN", "action": "replace"}],
  "contentType": "application/json",
  "body": [{"value": "$SECRET", "action": "replace", "path": "auth.key"}]
})";

struct Scheme {
  bool tls;
};

class Injection : public ::testing::TestWithParam<Scheme> {};

TEST_P(Injection, HeaderQueryAndJsonBodyReachTheUpstream) {
  kestro::testing::LogCapture logs(log::LevelFilter::Trace);
  kestro::testing::TestCa ca;
  auto server = GetParam().tls ? tls_echo(ca) : plain_echo();
  std::string key = std::string(kCanary) + "-key";
  std::string token = std::string(kCanary) + " t&=";
  std::string secret = std::string(kCanary) + "-secret";
  ProxyHarness proxy(
      {}, pipeline(upstream_trusting(ca),
                   directive_from_json(directive_json(server->port(), GetParam().tls, kInjectAll)),
                   std::map<std::string, std::string>{
                       {"API_KEY", key}, {"TOKEN", token}, {"SECRET", secret}}));
  // The client names the plain port of the same host; the directive's endpoint decides
  // scheme and port.
  auto out = run_command(curl(
      proxy.port(),
      fmt::format("-H 'x-api-key: mine' -H 'X-Api-Key: mine2' -H 'content-type: application/json' "
                  "-H 'Proxy-Authorization: Basic dXNlcjpwYXNz' "
                  "--data-binary '{{\"auth\":{{\"key\":\"tool\"}},\"n\":1.50}}' "
                  "'http://localhost:{}/p/q?a=1&token=old&a=2'",
                  server->port())));
  EXPECT_THAT(out.output, StartsWith("POST /p/q?token=CANARY-7f1e+t%26%3D&a=2\n")) << out.output;
  EXPECT_THAT(out.output, HasSubstr("x-api-key: " + key + "\n"));
  EXPECT_THAT(out.output, Not(HasSubstr("mine")));
  EXPECT_THAT(out.output, Not(HasSubstr("roxy-")));  // hop-by-hop headers are not forwarded
  std::string body = R"({"auth":{"key":")" + secret + R"("},"n":1.50})";
  EXPECT_THAT(out.output, HasSubstr(fmt::format("Content-Length: {}\n", body.size())));
  EXPECT_THAT(out.output, HasSubstr("\n\n" + body));
  EXPECT_THAT(logs.text(), Not(HasSubstr(kCanary)));
  EXPECT_EQ(proxy.metrics().credential_injections().value({"http", "success"}), 1u);
}

INSTANTIATE_TEST_SUITE_P(PlainAndTls, Injection, ::testing::Values(Scheme{false}, Scheme{true}),
                         [](const auto& info) { return info.param.tls ? "Https" : "Http"; });

struct CodedBody {
  std::string name;
  std::string encoding;
};

class CodedBodyInjection : public ::testing::TestWithParam<CodedBody> {};

TEST_P(CodedBodyInjection, IsDecodedEditedAndCodedAgainWithItsLength) {
  kestro::testing::TestCa ca;
  kestro::testing::TempDir dir;
  auto server = plain_echo();
  ProxyHarness proxy(
      {}, pipeline(upstream_trusting(ca),
                   directive_from_json(directive_json(server->port(), false,
                                                      R"({"contentType": "application/json",
                              "body": [{"value": "$SECRET", "action": "replace", "path": "k"}]})")),
                   std::map<std::string, std::string>{{"SECRET", "s3cr3t"}}));
  std::unique_ptr<BodyCodec> codec;
  if (GetParam().encoding == "deflate") {
    codec = std::make_unique<DeflateCodec>();
  } else {
    codec = std::make_unique<GzipCodec>();
  }
  auto coded = codec->encode(R"({"k":"old","z":[1,2]})");
  ASSERT_TRUE(coded);
  auto file = write_temp(dir, "body", *coded);
  auto out_file = (dir.path() / "out").string();
  auto out = run_command(
      curl(proxy.port(),
           fmt::format("-o {} -H 'content-encoding: {}' --data-binary @{} http://localhost:{}/",
                       out_file, GetParam().encoding, file, server->port())));
  ASSERT_EQ(out.exit_code, 0) << out.output;
  std::ifstream in(out_file, std::ios::binary);
  std::string echoed((std::istreambuf_iterator<char>(in)), {});
  auto split = echoed.find("\n\n");
  ASSERT_NE(split, std::string::npos) << echoed;
  std::string sent = echoed.substr(split + 2);
  EXPECT_THAT(echoed, HasSubstr(fmt::format("Content-Length: {}\n", sent.size())));
  auto decoded = codec->decode(sent, kBodyIntrospectionLimit);
  ASSERT_TRUE(decoded) << decoded.error().message();
  EXPECT_EQ(*decoded, R"({"k":"s3cr3t","z":[1,2]})");
}

INSTANTIATE_TEST_SUITE_P(Codings, CodedBodyInjection,
                         ::testing::Values(CodedBody{"Gzip", "gzip"}, CodedBody{"XGzip", "x-gzip"},
                                           CodedBody{"RawDeflate", "deflate"}),
                         [](const auto& info) { return info.param.name; });

TEST(BodyInjection, FormBodiesAndTheirLength) {
  kestro::testing::TestCa ca;
  auto server = plain_echo();
  ProxyHarness proxy({}, pipeline(upstream_trusting(ca),
                                  directive_from_json(directive_json(
                                      server->port(), false,
                                      R"({"contentType": "application/x-www-form-urlencoded",
                              "body": [{"value": "$PW", "action": "replace", "path": "password"},
                                       {"action": "delete", "path": "drop"},
                                       {"value": "$PW", "action": "replace", "path": "added"}]})")),
                                  std::map<std::string, std::string>{{"PW", "p w&d"}}));
  auto out = run_command(
      curl(proxy.port(), fmt::format("--data-binary 'user=a+b&password=x&drop=1&password=y&drop=2' "
                                     "http://localhost:{}/login",
                                     server->port())));
  std::string body = "user=a+b&password=p+w%26d&password=y&added=p+w%26d";
  EXPECT_THAT(out.output, HasSubstr(fmt::format("Content-Length: {}\n", body.size())));
  EXPECT_THAT(out.output, HasSubstr("\n\n" + body)) << out.output;
}

TEST(BodyInjection, ABodyThatIsNotJsonGoesOnAsReceived) {
  kestro::testing::TestCa ca;
  auto server = plain_echo();
  ProxyHarness proxy(
      {}, pipeline(upstream_trusting(ca),
                   directive_from_json(directive_json(server->port(), false,
                                                      R"({"contentType": "application/json",
                              "body": [{"value": "$PW", "action": "replace", "path": "k"}]})")),
                   std::map<std::string, std::string>{{"PW", "v"}}));
  auto out = run_command(curl(
      proxy.port(), fmt::format("--data-binary 'not json' http://localhost:{}/", server->port())));
  EXPECT_THAT(out.output, HasSubstr("\n\nnot json")) << out.output;
  EXPECT_EQ(proxy.metrics().credential_injections().value({"http", "failure"}), 1u);
}

// A directive with as many header filters as one may hold (1024), names and letter cases
// repeated, replacing what the client sent: through the whole proxy, the upstream gets every
// header once, with its last filter's value, and the client's own values are gone.
TEST(HeaderInjection, AsManyFiltersAsADirectiveHoldsAreAllInjected) {
  std::string headers = "[";
  std::map<std::string, std::string> credentials;
  std::map<std::string, std::string> expected;  // name -> value
  for (size_t i = 0; i < 1023; ++i) {           // and one more below
    // Every tenth filter names an earlier header again, in capitals.
    const bool again = i % 10 == 9;
    const std::string name = again ? fmt::format("X-H{}", i - 5) : fmt::format("x-h{}", i);
    const std::string value = fmt::format("$V{}", i);
    credentials.emplace(fmt::format("V{}", i), fmt::format("cred-{}", i));
    expected[ascii::to_lower_copy(name)] = fmt::format("cred-{}", i);
    if (i > 0) headers += ',';
    headers += fmt::format(R"({{"{}":"{}","action":"replace"}})", name, value);
  }
  headers += R"(,{"X-Api-Key":"$KEY","action":"replace"}])";
  credentials.emplace("KEY", "fresh");
  expected["x-api-key"] = "fresh";
  PipelineConfig config;
  config.directive =
      directive_from_json(directive_json(8080, false, fmt::format(R"({{"headers":{}}})", headers)));
  config.credentials = credentials;
  ProxyHarness proxy({}, std::move(config));
  RawClient client(proxy.port());
  client.send(
      "GET http://localhost:8080/ HTTP/1.1\r\nHost: localhost:8080\r\nx-api-key: mine\r\n"
      "x-h3: client\r\nX-Api-Key: mine2\r\nConnection: close\r\n\r\n");
  EXPECT_THAT(client.read("\r\n\r\n"), StartsWith("HTTP/1.1 200 "));
  const auto requests = proxy.upstream_requests();
  ASSERT_EQ(requests.size(), 1u);
  for (const auto& [name, value] : expected) {
    EXPECT_EQ(requests[0].headers.all(name), std::vector<std::string_view>{value}) << name;
  }
  EXPECT_EQ(proxy.metrics().credential_injections().value({"http", "success"}), 1u);
}

TEST(HeaderInjection, AValueWithAControlCharacterOrDelIsNeverSent) {
  kestro::testing::TestCa ca;
  auto server = plain_echo();
  struct Case {
    const char* name;
    std::string value;
    bool injected;
  };
  const Case cases[] = {
      {"DEL",
       "key\x7f"
       "rest",
       false},
      {"SOH",
       "key\x01"
       "rest",
       false},
      {"ESC",
       "key\x1b"
       "[0m",
       false},
      {"US",
       "key\x1f"
       "rest",
       false},
      {"tab", "key\trest", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    kestro::testing::LogCapture logs(log::LevelFilter::Error);
    ProxyHarness proxy(
        {}, pipeline(upstream_trusting(ca),
                     directive_from_json(directive_json(
                         server->port(), false,
                         R"({"headers": [{"x-api-key": "$API_KEY", "action": "replace"}]})")),
                     std::map<std::string, std::string>{{"API_KEY", c.value}}));
    auto out = run_command(curl(proxy.port(), fmt::format("http://localhost:{}/", server->port())));
    if (c.injected) {
      EXPECT_THAT(out.output, HasSubstr("x-api-key: " + c.value + "\n")) << out.output;
      EXPECT_EQ(proxy.metrics().credential_injections().value({"http", "success"}), 1u);
      continue;
    }
    EXPECT_THAT(out.output, Not(HasSubstr("x-api-key"))) << out.output;
    EXPECT_EQ(proxy.metrics().credential_injections().value({"http", "failure"}), 1u);
    EXPECT_THAT(logs.text(),
                HasSubstr("Failed to inject header x-api-key: failed to parse header value"));
  }
}

TEST(ProxyAnswers, LoopToItselfIs403) {
  ProxyHarness proxy;
  for (std::string host :
       {fmt::format("127.0.0.1:{}", proxy.port()), fmt::format("[::1]:{}", proxy.port()),
        fmt::format("[::ffff:127.0.0.1]:{}", proxy.port()), fmt::format("0.0.0.0:{}", proxy.port()),
        fmt::format("[::]:{}", proxy.port())}) {
    RawClient client(proxy.port());
    client.send(
        fmt::format("GET http://{0}/ HTTP/1.1\r\nHost: {0}\r\nConnection: close\r\n\r\n", host));
    std::string answer = client.read();
    EXPECT_THAT(answer, StartsWith("HTTP/1.1 403 ")) << host;
    EXPECT_THAT(answer, HasSubstr("\r\n\r\n" + std::string(filters::kLoopBlockMessage))) << host;
  }
  EXPECT_TRUE(proxy.upstream_requests().empty());
}

TEST(ProxyAnswers, ClosedPortIs504WithTheErrorText) {
  kestro::testing::TestCa ca;
  ProxyHarness proxy({}, pipeline(upstream_trusting(ca)));
  uint16_t port = kestro::testing::free_loopback_port();  // closed again
  auto out = run_command(curl(proxy.port(), fmt::format("-i http://127.0.0.1:{}/x", port)));
  EXPECT_THAT(out.output, StartsWith("HTTP/1.1 504 ")) << out.output;
  EXPECT_THAT(out.output, HasSubstr(std::string(filters::kUpstreamFailurePrefix)));
}

TEST(ProxyAnswers, Http10WithoutHostIs400WithAnEmptyBody) {
  ProxyHarness proxy;
  RawClient client(proxy.port());
  client.send("GET /x HTTP/1.0\r\n\r\n");
  std::string answer = client.read();
  EXPECT_THAT(answer, StartsWith("HTTP/1.1 400 "));
  EXPECT_THAT(answer, HasSubstr("content-length: 0\r\n")) << answer;
  EXPECT_TRUE(answer.ends_with("\r\n\r\n")) << answer;
}

TEST(ProxyAnswers, ClientCertificateOverPlainHttpIs502) {
  kestro::testing::TestCa ca;
  auto leaf = ca.issue_for({"workload"});
  auto server = plain_echo();
  auto key_pair = std::make_shared<ClientTlsKeyPair>(ClientTlsKeyPair{leaf.key_pem});
  ProxyHarness proxy(
      {}, pipeline(upstream_trusting(ca),
                   directive_from_json(directive_json(
                       server->port(), false, "{}",
                       R"(, "connect": {"clientTlsAuthentication": {"certChain": "$CHAIN"}})")),
                   std::map<std::string, std::string>{{"CHAIN", leaf.chain_pem}}, key_pair));
  auto out =
      run_command(curl(proxy.port(), fmt::format("-i http://localhost:{}/", server->port())));
  EXPECT_THAT(out.output, StartsWith("HTTP/1.1 502 ")) << out.output;
  EXPECT_THAT(out.output, HasSubstr(std::string(filters::kMtlsOverHttpMessage)));
  EXPECT_EQ(server->connections(), 0u);
}

TEST(Forwarding, KeepsUpstreamConnectionsAliveAcrossRequests) {
  kestro::testing::TestCa ca;
  auto server = plain_echo();
  ProxyHarness proxy({}, pipeline(upstream_trusting(ca)));
  auto url = fmt::format("http://127.0.0.1:{}/", server->port());
  auto out = run_command(curl(proxy.port(), "-i " + url + " " + url + " " + url));
  EXPECT_EQ(out.exit_code, 0) << out.output;
  EXPECT_EQ(server->connections(), 1u);
  EXPECT_THAT(out.output, Not(HasSubstr("timeout=5")));  // keep-alive is hop-by-hop
}

// The upstream connector resumes the origin's TLS session on a new connection (the origin here
// closes every connection after its answer), as the origin counts it, and still checks the name
// on every connection: an origin reached by an address its certificate does not name fails even
// though the same server holds sessions of the proxy's for its name.
TEST(Forwarding, NewUpstreamConnectionsResumeTheOriginsTlsSessionAndStillCheckNames) {
  kestro::testing::TestCa ca;
  auto leaf = ca.issue_for({"localhost"});
  std::atomic<int> resumed{0}, full{0};
  auto server = kestro::testing::LoopbackServer::tls(
      kestro::testing::make_server_tls_context(leaf),
      [&](kestro::testing::LoopbackServer::TlsStream& s) -> boost::asio::awaitable<void> {
        ++(SSL_session_reused(s.native_handle()) == 1 ? resumed : full);
        co_await kestro::testing::serve_http(s, [](const kestro::testing::HttpRequest&) {
          auto response = kestro::testing::text_response(200, "ok");
          response.keep_alive(false);
          return response;
        });
      });
  ProxyHarness proxy({}, pipeline(upstream_trusting(ca),
                                  directive_from_json(directive_json(server->port(), true, "{}"))));
  auto url = fmt::format("http://localhost:{}/", server->port());
  for (int i = 0; i < 3; ++i) {
    auto out = run_command(curl(proxy.port(), "-s -w ' %{http_code}' " + url));
    EXPECT_THAT(out.output, HasSubstr("ok 200")) << out.output;
  }
  EXPECT_EQ(server->connections(), 3u);
  EXPECT_EQ(full.load(), 1);
  EXPECT_EQ(resumed.load(), 2);

  auto by_address = run_command(curl(
      proxy.port(), fmt::format("-s -w ' %{{http_code}}' http://127.0.0.1:{}/", server->port())));
  EXPECT_THAT(by_address.output, HasSubstr("certificate verify failed: IP address mismatch"))
      << by_address.output;
  EXPECT_EQ(server->wait_for_handshake_failures(1), 1u);
  EXPECT_EQ(resumed.load(), 2);
}

}  // namespace
}  // namespace kestro::proxy::testing
