// Secrets never reach an event, a log line or an error text: a credential, a session token and a
// password planted in the directive, in what the edge functions produce and in the client's
// request headers, followed through both whole chains with every log level on.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "directive/reader.hpp"
#include "proxy/filters/chain_factory.hpp"
#include "proxy/events/event_queue.hpp"
#include "proxy/events/event_reporter.hpp"
#include "proxy/exchange/error.hpp"
#include "testing/fake_clocks.hpp"
#include "testing/log_capture.hpp"
#include "testing/run_awaitable.hpp"

namespace kestro::proxy {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

constexpr std::string_view kCredential = "cnry-CREDENTIAL-9f3a1e";
constexpr std::string_view kSessionToken = "cnry-SESSION-77c2b0";
constexpr std::string_view kPassword = "cnry-PASSWORD-41d8aa";

std::string directive_text() {
  return fmt::format(R"({{
    "version": "1.0.0", "id": "p-canary", "issuedAt": "i", "expirationTime": "e",
    "targetWorkload": {{
      "id": "sw", "name": "api",
      "serviceEndpoint": {{"applicationProtocol": "http", "transportProtocol": "TCP",
                          "host": "svc.test", "port": 80, "tls": false}},
      "action": "forward",
      "filters": {{"inject": {{"http": {{"headers": [
        {{"x-api-key": "$API_KEY", "action": "replace"}},
        {{"x-static": "{}", "action": "replace"}}
      ]}}}}}},
      "collect": [{{"type": "http.header", "format": "text", "path": "x-request-id"}}]
    }},
    "edgeFunctions": [
      {{"type": "encode", "encodeArgs": {{"encoding": "base64", "input": "user:{}",
        "fieldTemplate": "$BASIC", "cacheDuration": 60}}}},
      {{"type": "encode", "encodeArgs": {{"encoding": "base64", "input": "$SESSION",
        "fieldTemplate": "$OTHER", "cacheDuration": 60}}}}
    ]
  }})",
                     kCredential, kPassword);
}

class PlantedDirective final : public DirectiveResolving {
 public:
  boost::asio::awaitable<Result<directive::AgentProxyDirective>> resolve(
      ExchangeContext&, const directive::DirectiveRequest&) override {
    auto d = directive::parse_directive_json(directive_text());
    if (!d) co_return fail(DirectiveError::CannotParseDirective, d.error().message());
    co_return std::move(*d);
  }
};

// Resolution hands back the session token as the value of $API_KEY.
class PlantedCredentials final : public CredentialResolving {
 public:
  boost::asio::awaitable<Result<ResolvedCredentials>> resolve(
      const ExchangeContext&, directive::AgentProxyDirectiveFilters filters) override {
    if (auto* http =
            std::get_if<directive::AgentProxyDirectiveFiltersInjectHTTP>(&filters.inject.content)) {
      for (auto& h : http->header_filters) {
        if (h.field_value == "$API_KEY") h.field_value = std::string(kSessionToken);
      }
    }
    co_return ResolvedCredentials{std::move(filters), std::nullopt};
  }
};

// The first edge function "replies" with the password (it would land in the cache); the second
// fails the way a run does, naming its step.
class PlantedEdgeFunctions final : public EdgeFunctionRunning {
 public:
  std::vector<std::string> produced;
  boost::asio::awaitable<assessment::Assessments> gather_assessments(
      const ExchangeContext&) override {
    co_return assessment::Assessments{};
  }
  boost::asio::awaitable<Status> run(const directive::EdgeFunction&, const ExchangeContext&,
                                     const assessment::Assessments&,
                                     const credentials::SharedCredentialsCache&) override {
    if (produced.empty()) {
      produced.emplace_back(kPassword);
      co_return Status{};
    }
    co_return fail(ProxyError::Upstream, "Error processing response from edge function: no value");
  }
};

// Every name is 127.0.0.2 (nothing leaves loopback, and no resolver is asked).
class LoopbackLookup final : public DnsForwardLookup {
 public:
  boost::asio::awaitable<Result<boost::asio::ip::tcp::endpoint>> resolve(std::string) override {
    co_return boost::asio::ip::tcp::endpoint(boost::asio::ip::make_address("127.0.0.2"), 80);
  }
};

class RecordingUpstream final : public UpstreamSending {
 public:
  std::vector<http::RequestHead> received;
  boost::asio::awaitable<Result<UpstreamAnswer>> send(ExchangeContext&,
                                                      http::Request request) override {
    received.push_back(request.head);
    UpstreamAnswer answer;
    EXPECT_TRUE(
        answer.response.head.headers.append("set-cookie", fmt::format("s={}", kSessionToken)));
    EXPECT_TRUE(
        answer.response.head.headers.append("x-echo-session", std::string(kSessionToken) + "\xE9"));
    co_return answer;
  }
};

void expect_clean(std::string_view where, std::string_view text) {
  for (std::string_view secret : {kCredential, kSessionToken, kPassword}) {
    EXPECT_THAT(std::string(text), Not(HasSubstr(std::string(secret)))) << where;
  }
}

TEST(Canary, NoSecretReachesAnEventALogLineOrAnErrorText) {
  auto clocks = std::make_shared<testing::FakeClocks>();
  testing::LogCapture logs(log::LevelFilter::Trace, clocks);
  auto queue = std::make_shared<EventQueue>(size_t{100});
  auto upstream = std::make_shared<RecordingUpstream>();
  ChainServices services;
  services.clocks = clocks;
  services.upstream = upstream;
  services.dns = std::make_shared<LoopbackLookup>();
  services.events = queue;
  services.directives = std::make_shared<PlantedDirective>();
  services.credentials = std::make_shared<PlantedCredentials>();
  services.credentials_cache = credentials::make_credentials_cache(clocks);
  services.edge_functions = std::make_shared<PlantedEdgeFunctions>();
  ChainFactory factory(std::move(services));

  auto info = std::make_shared<ProxiedConnection>();
  info->client_address =
      boost::asio::ip::tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 50000);
  info->proxy_port = 8000;
  ExchangeContext context(info);
  WorkloadMessage message;
  message.request.emplace();
  auto& head = message.request->head;
  head.uri = *http::RequestUri::parse("http://svc.test/v1/items");
  ASSERT_TRUE(head.headers.append("host", "svc.test"));
  ASSERT_TRUE(head.headers.append("authorization", fmt::format("Bearer {}", kSessionToken)));
  ASSERT_TRUE(head.headers.append("cookie", fmt::format("pw={}", kPassword)));
  ASSERT_TRUE(head.headers.append("x-amz-security-token", std::string(kSessionToken)));
  ASSERT_TRUE(head.headers.append("proxy-authorization", fmt::format("Basic {}", kPassword)));
  ASSERT_TRUE(head.headers.append("x-request-id", "r-1"));

  FilterChain request_chain = factory.build_request_chain();
  FilterChain response_chain = factory.build_response_chain();
  testing::run_awaitable(run_chain(request_chain, ChainSide::Request, *clocks, context, message));
  testing::run_awaitable(run_chain(response_chain, ChainSide::Response, *clocks, context, message));

  // The run did carry the secrets where they belong: the injected header went upstream, and
  // the failed edge function was recorded.
  ASSERT_EQ(upstream->received.size(), 1u);
  const http::HeaderEntry* injected = upstream->received[0].headers.find("x-api-key");
  ASSERT_NE(injected, nullptr);
  EXPECT_EQ(injected->value, kSessionToken);
  EXPECT_EQ(context.event.severity, EventSeverity::Info);  // reset for the response event
  ASSERT_TRUE(message.response);

  // Both events, as queued and as a batch would carry them (also the flush-failure line).
  auto batch = testing::run_awaitable(queue->peek_oldest(50));
  ASSERT_EQ(batch.events.size(), 2u);
  EXPECT_THAT(batch.events[0].text, HasSubstr("Error processing response from edge function"));
  for (const EventJson& e : batch.events) expect_clean("event", e.text);
  expect_clean("flush-failure line", testing::run_awaitable(queue->joined_texts()));
  if (context.event.reason) expect_clean("reason", *context.event.reason);
  EXPECT_FALSE(logs.lines().empty());
  for (const std::string& line : logs.lines()) expect_clean("log line", line);
}

}  // namespace
}  // namespace kestro::proxy
