// The access events of every outcome, field by field against their full texts, and the
// response-side filters that shape them (error classification, event building and queuing).

#include "proxy/events/access_event.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>

#include <boost/asio/ip/address.hpp>

#include "proxy/events/event_queue.hpp"
#include "proxy/filters/credential_injection_metrics.hpp"
#include "proxy/filters/error_builder_auth_error_response.hpp"
#include "proxy/filters/error_builder_for_error_response.hpp"
#include "proxy/filters/event_builder.hpp"
#include "proxy/filters/event_sender.hpp"
#include "proxy/filters/explicit_steering_metrics_handler.hpp"
#include "proxy/exchange/body_codec.hpp"
#include "base/ascii.hpp"
#include "http/headers.hpp"
#include "json/value.hpp"
#include "testing/fake_clocks.hpp"
#include "testing/log_capture.hpp"
#include "testing/run_awaitable.hpp"

namespace kestro::proxy {
namespace {

using boost::asio::ip::make_address;
using boost::asio::ip::tcp;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;

constexpr std::string_view kEventId = "e0000000-0000-4000-8000-000000000002";

// The event text with its random event id (checked to be a version 4 UUID) replaced by kEventId.
std::string with_fixed_event_id(std::string text) {
  constexpr std::string_view kKey = R"("eventId":")";
  const size_t at = text.find(kKey);
  EXPECT_NE(at, std::string::npos) << text;
  if (at == std::string::npos) return text;
  const size_t id = at + kKey.size();
  EXPECT_EQ(text.find('"', id), id + 36) << text;
  EXPECT_EQ(text[id + 14], '4') << text;
  text.replace(id, 36, kEventId);
  return text;
}

types::Uuid uuid(std::string_view text) {
  types::Uuid id;
  for (size_t i = 0, j = 0; i < text.size() && j < 16; ++i) {
    if (text[i] == '-') continue;
    auto hex = [](char c) { return c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10; };
    id.bytes[j++] = static_cast<uint8_t>(hex(text[i]) << 4 | hex(text[i + 1]));
    ++i;
  }
  return id;
}

std::shared_ptr<ProxiedConnection> connection(
    ApplicationProtocol protocol = ApplicationProtocol::Http) {
  auto c = std::make_shared<ProxiedConnection>();
  c->client_address = tcp::endpoint(make_address("127.0.0.1"), 50000);
  c->connection_id = uuid("c0ffee00-0000-4000-8000-000000000001");
  c->proxy_port = 8000;
  c->protocol = protocol;
  return c;
}

directive::AgentProxyDirective policy() {
  directive::AgentProxyDirective d;
  d.id = "p-1";
  d.resource_set_id = "rs-1";
  d.client_workload = directive::ClientWorkload{"cw", "cli", false};
  d.server_workload.id = "sw";
  d.server_workload.name = "api";
  return d;
}

struct EventFixture : ::testing::Test {
  std::shared_ptr<testing::FakeClocks> clocks = std::make_shared<testing::FakeClocks>();
  ExchangeContext context{connection()};
  WorkloadMessage message;

  void SetUp() override { capture_request(); }

  void capture_request() {
    context.request.timestamp = "2026-03-01T09:05:03.004Z";
    context.request.uri = *http::RequestUri::parse("http://api.example.test:80/v1/items");
    context.request.method = "GET";
    context.request.version = "HTTP/1.1";
    context.request.headers = {{"host", "api.example.test"}, {"authorization", "***REDACTED***"}};
    message.request.emplace();
  }
  void answer(uint16_t status) {
    message.request.reset();
    message.response.emplace();
    message.response->head.status = status;
  }

  // The event text that the builder of `side` makes, with the random event id fixed.
  std::string built(ChainSide side) {
    filters::EventBuilder builder(side, clocks);
    testing::run_awaitable(builder.apply(context, message));
    if (!context.event.json) return "none";
    return with_fixed_event_id(context.event.json->text);
  }
};

// The parts every event of the fixture shares. The optional members come with their trailing
// comma: `correlation` before "eventId", `identified` before "policyId", `resource` before
// "severity".
std::string meta(std::string_view type, std::string_view severity, std::string_view timestamp,
                 std::string_view policy = "null", std::string_view resource = "",
                 std::string_view identified = "", std::string_view correlation = "") {
  return fmt::format(
      R"("meta":{{"action":"forward","connectionId":"c0ffee00-0000-4000-8000-000000000001",)"
      R"({}"eventId":"{}","eventType":"{}",{}"policyId":{},{}"severity":"{}","timestamp":"{}"}})",
      correlation, kEventId, type, identified, policy, resource, severity, timestamp);
}
std::string network(
    std::string_view server_host = "null",
    std::string_view server = R"("serverWorkloadIP":null,"serverWorkloadPort":null)") {
  return fmt::format(
      R"("network":{{"clientWorkloadIP":"127.0.0.1","clientWorkloadPort":50000,"proxyPort":8000,)"
      R"("serverWorkloadHost":{},{},"transportProtocol":"TCP"}})",
      server_host, server);
}
const std::string kRequestApplication =
    R"("application":{"http":{"headers":[{"host":"api.example.test"},)"
    R"({"authorization":"***REDACTED***"}],"httpMethod":"GET","httpVersion":"HTTP/1.1",)"
    R"("uri":"http://api.example.test:80/v1/items"}})";
const std::string kNoWorkloads = R"("workload":{"client":null,"server":null})";
const std::string kWorkloads =
    R"("workload":{"client":{"id":"cw","name":"cli"},"server":{"id":"sw","name":"api"}})";
const std::string kPolicyMeta = R"("resourceSetId":"rs-1",)";
const std::string kNow = "2026-03-01T00:00:00.000Z";

std::string response_application(uint16_t status, std::string_view headers = "") {
  return fmt::format(
      R"("application":{{"http":{{"headers":[{}],"httpResponseCode":{},"httpVersion":"HTTP/1.1"}}}})",
      headers, status);
}

TEST_F(EventFixture, InjectedRequest) {
  context.set_directive(policy());
  context.event.outcome = EventOutcome::Modified;
  context.event.injection_results = {true};
  context.resolved.credential_ids =
      std::vector<types::Uuid>{uuid("67e55044-10b1-426f-9247-bb680e5fe0c8")};
  EXPECT_EQ(built(ChainSide::Request),
            "{" + kRequestApplication +
                R"(,"authorizationChain":["67e55044-10b1-426f-9247-bb680e5fe0c8"],)" +
                meta("http.request", "Info", "2026-03-01T09:05:03.004Z", R"("p-1")", kPolicyMeta) +
                "," + network() + R"(,"outcome":{"result":"Modified"},"version":"1.0.0",)" +
                kWorkloads + "}");
}

TEST_F(EventFixture, DeniedByTheDirectiveCarriesItsMessageSeverityAndChain) {
  directive::AgentProxyDirective d = policy();
  d.error = directive::ErrorMessage{"Access denied by policy", EventSeverity::Error};
  d.authorization_chain = std::vector<types::Uuid>{uuid("00000000-0000-4000-8000-0000000000aa")};
  context.set_directive(d);
  EXPECT_EQ(built(ChainSide::Request),
            "{" + kRequestApplication +
                R"(,"authorizationChain":["00000000-0000-4000-8000-0000000000aa"],)" +
                meta("http.request", "Error", "2026-03-01T09:05:03.004Z", R"("p-1")", kPolicyMeta) +
                "," + network() +
                R"(,"outcome":{"reason":"Access denied by policy","result":"Passthrough"},)"
                R"("version":"1.0.0",)" +
                kWorkloads + "}");
}

TEST_F(EventFixture, LoopAnsweredByTheProxyHasOnlyAResponseEvent) {
  context.event.reason = "Kestro proxy is not allowed to connect to itself.";
  context.event.severity = EventSeverity::Error;
  answer(403);
  EXPECT_EQ(built(ChainSide::Request), "none");
  EXPECT_EQ(built(ChainSide::Response),
            "{" + response_application(403) + "," + meta("http.response", "Error", kNow) + "," +
                network() +
                R"(,"outcome":{"reason":"Kestro proxy is not allowed to connect to itself.",)"
                R"("result":"Passthrough"},"version":"1.0.0",)" +
                kNoWorkloads + "}");
}

TEST_F(EventFixture, UpstreamFailure) {
  context.set_directive(policy());
  context.event.reason =
      "Error occurred while attempting to connect to the server workload: refused";
  context.event.severity = EventSeverity::Error;
  context.event.outcome = EventOutcome::Error;
  answer(504);
  clocks->advance(Duration::from_millis(1234));
  EXPECT_EQ(
      built(ChainSide::Response),
      "{" + response_application(504) + "," +
          meta("http.response", "Error", "2026-03-01T00:00:01.234Z", R"("p-1")", kPolicyMeta) +
          "," + network() +
          R"(,"outcome":{"reason":"Error occurred while attempting to connect to the )"
          R"(server workload: refused","result":"Error"},"version":"1.0.0",)" +
          kWorkloads + "}");
}

TEST_F(EventFixture, EdgeFunctionFailure) {
  context.set_directive(policy());
  context.event.reason = "Error running edge function executable: connection refused";
  context.event.severity = EventSeverity::Error;
  EXPECT_EQ(built(ChainSide::Request),
            "{" + kRequestApplication + "," +
                meta("http.request", "Error", "2026-03-01T09:05:03.004Z", R"("p-1")", kPolicyMeta) +
                "," + network() +
                R"(,"outcome":{"reason":"Error running edge function executable: connection )"
                R"(refused","result":"Passthrough"},"version":"1.0.0",)" +
                kWorkloads + "}");
}

TEST_F(EventFixture, MissingCredential) {
  context.set_directive(policy());
  context.event.reason =
      "Kestro encountered an error when trying to inject HTTP credentials; missing credential "
      "variables: API_KEY";
  context.event.severity = EventSeverity::Error;
  context.event.injection_results = {false};
  EXPECT_EQ(built(ChainSide::Request),
            "{" + kRequestApplication + "," +
                meta("http.request", "Error", "2026-03-01T09:05:03.004Z", R"("p-1")", kPolicyMeta) +
                "," + network() +
                R"(,"outcome":{"reason":"Kestro encountered an error when trying to inject HTTP )"
                R"(credentials; missing credential variables: API_KEY","result":"Passthrough"},)"
                R"("version":"1.0.0",)" +
                kWorkloads + "}");
}

// Connection-level events: the record of a connection, direction none.
struct ConnectionEvents : ::testing::Test {
  testing::FakeClocks clocks;
  std::shared_ptr<ProxiedConnection> info = connection(ApplicationProtocol::Postgres);
  ConnectionContext record{"db.example.test", std::nullopt};
  std::optional<std::string> reason;

  std::string event(EventSeverity severity, EventOutcome outcome,
                    std::optional<tcp::endpoint> server, std::optional<std::string> identified) {
    AccessEventFacts f;
    f.reason = &reason;
    f.outcome = outcome;
    f.server_address = server;
    f.connection = &record;
    f.connection_info = info.get();
    controlplane::AccessEvent e =
        build_access_event(f, clocks, "2026-03-01T09:05:03.004Z", EventDirection::None, severity,
                           {}, std::move(identified));
    e.event_id = kEventId;
    return controlplane::serialize_event(e).text;
  }
};

TEST_F(ConnectionEvents, PassThroughOpenAndClose) {
  const std::string server = R"("serverWorkloadIP":"10.0.0.5","serverWorkloadPort":5432)";
  const std::string open =
      event(EventSeverity::Info, EventOutcome::Passthrough, std::nullopt, "postgres");
  EXPECT_EQ(open, "{" +
                      meta("postgres.", "Info", "2026-03-01T09:05:03.004Z", "null", "",
                           R"("identifiedProtocol":"postgres",)") +
                      "," + network(R"("db.example.test")") +
                      R"(,"outcome":{"result":"Passthrough"},"version":"1.0.0",)" + kNoWorkloads +
                      "}");
  record.correlation_id = uuid("00000000-0000-0000-0000-000000000001").bytes;
  const std::string close = event(EventSeverity::Info, EventOutcome::Passthrough,
                                  tcp::endpoint(make_address("10.0.0.5"), 5432), "postgres");
  EXPECT_EQ(close, "{" +
                       meta("postgres.", "Info", "2026-03-01T09:05:03.004Z", "null", "",
                            R"("identifiedProtocol":"postgres",)",
                            R"("correlationId":"00000000-0000-0000-0000-000000000001",)") +
                       "," + network(R"("db.example.test")", server) +
                       R"(,"outcome":{"result":"Passthrough"},"version":"1.0.0",)" + kNoWorkloads +
                       "}");
}

TEST_F(ConnectionEvents, TlsFailure) {
  info->protocol = ApplicationProtocol::Http;
  reason = "TLS handshake with the client failed: unknown ca";
  EXPECT_EQ(event(EventSeverity::Error, EventOutcome::Error, std::nullopt, std::nullopt),
            "{" + meta("http.", "Error", "2026-03-01T09:05:03.004Z") + "," +
                network(R"("db.example.test")") +
                R"(,"outcome":{"reason":"TLS handshake with the client failed: unknown ca",)"
                R"("result":"Error"},"version":"1.0.0",)" +
                kNoWorkloads + "}");
}

TEST_F(EventFixture, EventTypePrefixAndServerAddress) {
  directive::AgentProxyDirective d = policy();
  d.server_workload.event_type_prefix = "billing";
  context.set_directive(d);
  EXPECT_THAT(built(ChainSide::Request), HasSubstr(R"("eventType":"billing.request")"));
  answer(200);
  context.server_workload_addr = tcp::endpoint(make_address("::ffff:10.0.0.5"), 443);
  EXPECT_THAT(built(ChainSide::Response), HasSubstr(R"("eventType":"billing.response")"));
  EXPECT_THAT(context.event.json->text,
              HasSubstr(R"("serverWorkloadIP":"::ffff:10.0.0.5","serverWorkloadPort":443)"));
}

TEST_F(EventFixture, ReasonPrecedence) {
  struct Case {
    std::optional<std::string> reason;
    bool directive_error;
    std::optional<std::string> override_;
    std::optional<std::string> expected;
  };
  const Case cases[] = {
      {"filter", true, "login", "filter"},
      {std::nullopt, true, "login", "directive says no"},
      {std::nullopt, false, "login", "login"},
      {std::nullopt, false, std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    ExchangeContext ctx(connection());
    directive::AgentProxyDirective d = policy();
    if (c.directive_error)
      d.error = directive::ErrorMessage{"directive says no", EventSeverity::Warning};
    ctx.set_directive(d);
    ctx.event.reason = c.reason;
    ctx.event.reason_override = c.override_;
    auto e = build_access_event(event_facts(ctx), *clocks, std::nullopt, EventDirection::Response,
                                ctx.event.severity, {}, std::nullopt);
    EXPECT_EQ(e.outcome_reason, c.expected);
  }
}

TEST_F(EventFixture, ResponseHeadersMaskCookiesAndNonAscii) {
  answer(200);
  auto& h = message.response->head.headers;
  ASSERT_TRUE(h.append("Set-Cookie", "session=s3cr3t"));
  ASSERT_TRUE(h.append("content-type", "text/plain"));
  ASSERT_TRUE(h.append("set-cookie", "other=1"));
  ASSERT_TRUE(h.append("x-name", "caf\xC3\xA9"));
  ASSERT_TRUE(h.append("x-tab", "a\tb"));
  const std::string text = built(ChainSide::Response);
  EXPECT_THAT(text,
              HasSubstr(R"("headers":[{"set-cookie":"***REDACTED***"},)"
                        R"({"content-type":"text/plain"},{"set-cookie":"***REDACTED***"},)"
                        R"({"x-name":"invalid ASCII"},{"x-tab":"a\tb"}],"httpResponseCode":200)"));
  EXPECT_THAT(text, Not(HasSubstr("s3cr3t")));
}

TEST_F(EventFixture, McpPartIsMergedBesideTheHttpFields) {
  ExchangeContext ctx(connection(ApplicationProtocol::Mcp));
  ctx.request.method = "POST";
  ctx.request.version = "HTTP/1.1";
  ctx.event.mcp.emplace();
  ctx.event.mcp->method = "tools/call";
  ctx.event.mcp->session_id = "s-1";
  ctx.event.mcp->exception = McpException(TasksExceptionCode::UnexpectedTaskResult);
  EXPECT_EQ(request_application(ctx),
            R"({"application":{"mcp":{"exceptionCategory":"TASKS","exceptionCode":)"
            R"("UNEXPECTED_TASK_RESULT","headers":[],"httpMethod":"POST","httpVersion":"HTTP/1.1",)"
            R"("mcpMethod":"tools/call","mcpSessionId":"s-1","uri":"/"}}})");
}

TEST_F(EventFixture, RequestEventWithoutCapturedTimeTakesNow) {
  context.request.timestamp.clear();
  EXPECT_THAT(built(ChainSide::Request), HasSubstr(R"("timestamp":")" + kNow));
}

TEST_F(EventFixture, SenderQueuesTheEventTextAndNothingWithoutAnEvent) {
  auto queue = std::make_shared<EventQueue>(size_t{10});
  filters::EventSender sender(queue);
  testing::run_awaitable(sender.apply(context, message));
  EXPECT_EQ(testing::run_awaitable(queue->size()), 0u);
  built(ChainSide::Request);
  testing::run_awaitable(sender.apply(context, message));
  auto batch = testing::run_awaitable(queue->peek_oldest(50));
  ASSERT_EQ(batch.events.size(), 1u);
  EXPECT_EQ(batch.events[0].text, context.event.json->text);
  EXPECT_TRUE(context.event.json.has_value());  // the context keeps its own
}

TEST_F(EventFixture, SenderOnAFullQueueDropsWithTheWarning) {
  testing::LogCapture logs(log::LevelFilter::Warn);
  auto queue = std::make_shared<EventQueue>(size_t{0});
  filters::EventSender sender(queue);
  built(ChainSide::Request);
  testing::run_awaitable(sender.apply(context, message));
  testing::run_awaitable(sender.apply(context, message));
  EXPECT_EQ(testing::run_awaitable(queue->size()), 1u);
  EXPECT_THAT(logs.lines(), Contains(HasSubstr("Event queue is full, dropping 1 event")));
}

// --- The direct writer against the record path ----------------------------------------------

// The HTTP application object as a JSON value, by its rules: a sorted object per level, the MCP
// part's members merged over the HTTP ones.
json::JsonValue reference_application(const ExchangeContext& c,
                                      const http::ResponseHead* response) {
  json::JsonArray headers;
  json::JsonObject inner;
  auto entry = [](std::string_view name, std::string_view value) {
    return json::JsonObject{{std::string(name), json::JsonValue(value)}};
  };
  if (response == nullptr) {
    for (const auto& [name, value] : c.request.headers) headers.push_back(entry(name, value));
    inner.emplace("httpMethod", c.request.method);
    inner.emplace("httpVersion", c.request.version);
    inner.emplace("uri", c.request.uri.to_string());
  } else {
    for (const http::HeaderEntry& h : response->headers.entries()) {
      std::string_view value = h.value;
      bool ascii = ascii::is_visible_or_blank(value);
      if (ascii::iequals(h.name, "set-cookie")) {
        value = "***REDACTED***";
      } else if (!ascii) {
        value = "invalid ASCII";
      }
      headers.push_back(entry(h.name, value));
    }
    inner.emplace("httpResponseCode", uint64_t{response->status});
    inner.emplace("httpVersion",
                  response->version == http::Version::Http10 ? "HTTP/1.0" : "HTTP/1.1");
  }
  inner.emplace("headers", std::move(headers));
  const std::string p(name(c.connection_info->protocol));
  if (p == "mcp" && c.event.mcp) {
    for (auto& [k, v] : c.event.mcp->to_json()) inner.insert_or_assign(k, std::move(v));
  }
  return json::JsonObject{{"application", json::JsonObject{{p, std::move(inner)}}}};
}

// Every field the events read, each varied: the text the builder writes straight from the
// context is the one that the record with the application as a JSON context serializes to.
TEST_F(EventFixture, DirectTextIsTheRecordsTextAcrossExchanges) {
  struct Case {
    std::string name;
    std::function<void(ExchangeContext&, http::ResponseHead&)> setup;
  };
  const std::string odd =
      std::string("q\"b\\s/\x01\x1F\x7F\t\n\r\b\f") + "caf\xC3\xA9 \xE2\x82\xAC";
  const std::string ill_formed = "a\xFF\xC3(\xED\xA0\x80z";
  const std::vector<Case> cases = {
      {"no directive, no headers, empty texts",
       [](ExchangeContext& c, http::ResponseHead&) {
         c.request.headers.clear();
         c.request.method.clear();
         c.request.uri = http::RequestUri();
       }},
      {"odd header names and values, non-ASCII, ill-formed UTF-8, control characters",
       [&](ExchangeContext& c, http::ResponseHead& r) {
         c.request.headers = {{odd, odd}, {"", ""}, {ill_formed, ill_formed}, {"x", "\x80"}};
         for (std::string_view v : {"plain", "caf\xC3\xA9", "a\tb", "~ \x7F", ""}) {
           (void)r.headers.append("x-v", v);
         }
         (void)r.headers.append("SET-COOKIE", "a=b");
         (void)r.headers.append("Set-Cookie", "");
         (void)r.headers.append("set-cookie2", "kept");
       }},
      {"directive with every member, credential ids, server address, correlation, host",
       [&](ExchangeContext& c, http::ResponseHead& r) {
         directive::AgentProxyDirective d = policy();
         d.id = odd;
         d.resource_set_id = ill_formed;
         d.client_workload = directive::ClientWorkload{std::nullopt, "c\"li", false};
         d.server_workload.id = std::nullopt;
         d.server_workload.event_type_prefix = "pre\xC3";
         d.authorization_chain =
             std::vector<types::Uuid>{uuid("00000000-0000-4000-8000-0000000000aa")};
         c.set_directive(d);
         c.resolved.credential_ids =
             std::vector<types::Uuid>{uuid("67e55044-10b1-426f-9247-bb680e5fe0c8"),
                                      uuid("ffffffff-ffff-4fff-bfff-ffffffffffff")};
         c.server_workload_addr = tcp::endpoint(make_address("2001:db8::5"), 65535);
         c.connection.server_host = "h\xC3\xA9st\x01";
         c.connection.correlation_id = uuid("00000000-0000-0000-0000-000000000001").bytes;
         c.request.uri = *http::RequestUri::parse("https://[::1]:8443/a%20b?x=\"y\"&z");
         c.request.version = "HTTP/1.0";
         r.version = http::Version::Http10;
         r.status = 0;
       }},
      {"the directive's chain and error message, empty credential list",
       [](ExchangeContext& c, http::ResponseHead& r) {
         directive::AgentProxyDirective d = policy();
         d.error = directive::ErrorMessage{"denied \"here\"\n", EventSeverity::Warning};
         d.authorization_chain = std::vector<types::Uuid>{};
         c.set_directive(d);
         c.event.reason_override = "login";
         r.status = 403;
       }},
      {"modified outcome, the override as reason",
       [](ExchangeContext& c, http::ResponseHead&) {
         c.set_directive(policy());
         c.event.outcome = EventOutcome::Modified;
         c.event.reason_override = "over\\ride";
         c.resolved.credential_ids = std::vector<types::Uuid>{};
       }},
      {"error outcome with severity error and a failure text",
       [&](ExchangeContext& c, http::ResponseHead& r) {
         c.event.outcome = EventOutcome::Error;
         c.event.severity = EventSeverity::Error;
         c.event.reason = "Error occurred: " + odd;
         c.server_workload_addr = tcp::endpoint(make_address("::ffff:10.0.0.5"), 443);
         r.status = 504;
       }},
      {"MCP connection with its part merged",
       [](ExchangeContext& c, http::ResponseHead& r) {
         c.connection_info = connection(ApplicationProtocol::Mcp);
         c.event.mcp.emplace();
         c.event.mcp->method = "tools/call";
         c.event.mcp->session_id = "s-\x01";
         c.event.mcp->tool_name = "t\xC3\xA9";
         c.event.mcp->request_id = json::JsonValue(uint64_t{7});
         c.event.mcp->exception = McpException(TasksExceptionCode::UnexpectedTaskResult);
         (void)r.headers.append("content-type", "application/json");
       }},
      {"MCP connection without its part, another protocol's name",
       [](ExchangeContext& c, http::ResponseHead&) {
         c.connection_info = connection(ApplicationProtocol::Mcp);
       }},
      {"a protocol without a name",
       [](ExchangeContext& c, http::ResponseHead&) {
         auto info = connection();
         info->protocol = static_cast<ApplicationProtocol>(9);
         c.connection_info = info;
       }},
      {"request captured without a time",
       [](ExchangeContext& c, http::ResponseHead&) { c.request.timestamp.clear(); }},
  };
  for (const Case& k : cases) {
    for (ChainSide side : {ChainSide::Request, ChainSide::Response}) {
      ExchangeContext c(connection());
      c.request.timestamp = "2026-03-01T09:05:03.004Z";
      c.request.uri = *http::RequestUri::parse("http://api.example.test:80/v1/items");
      c.request.method = "GET";
      c.request.version = "HTTP/1.1";
      c.request.headers = {{"host", "api.example.test"}};
      WorkloadMessage m;
      http::ResponseHead head;
      k.setup(c, head);
      if (side == ChainSide::Request) {
        m.request.emplace();
      } else {
        m.response.emplace();
        m.response->head = head;
      }
      filters::EventBuilder builder(side, clocks);
      testing::run_awaitable(builder.apply(c, m));
      ASSERT_TRUE(c.event.json.has_value()) << k.name;
      const std::string direct = with_fixed_event_id(c.event.json->text);

      std::vector<json::JsonValue> application;
      application.push_back(
          reference_application(c, side == ChainSide::Request ? nullptr : &m.response->head));
      std::optional<std::string> timestamp;
      if (side == ChainSide::Request && !c.request.timestamp.empty())
        timestamp = c.request.timestamp;
      const auto direction =
          side == ChainSide::Request ? EventDirection::Request : EventDirection::Response;
      controlplane::AccessEvent record =
          build_access_event(event_facts(c), *clocks, timestamp, direction, c.event.severity,
                             std::move(application), std::nullopt);
      record.event_id = kEventId;
      EXPECT_EQ(direct, controlplane::serialize_event(record).text)
          << k.name << (side == ChainSide::Request ? " (request)" : " (response)");
      EXPECT_TRUE(json::parse_json_value(direct)) << k.name;
    }
  }
}

// --- Error classification ------------------------------------------------------------------

TEST_F(EventFixture, ErrorStatusesMakeTheSeverityError) {
  const std::pair<uint16_t, EventSeverity> cases[] = {
      {200, EventSeverity::Info},  {399, EventSeverity::Info},  {400, EventSeverity::Error},
      {404, EventSeverity::Error}, {500, EventSeverity::Error}, {502, EventSeverity::Error},
      {599, EventSeverity::Error}, {600, EventSeverity::Info}};
  for (auto [status, expected] : cases) {
    ExchangeContext ctx(connection());
    WorkloadMessage m;
    m.response.emplace();
    m.response->head.status = status;
    filters::ErrorBuilderForErrorResponse f;
    testing::run_awaitable(f.apply(ctx, m));
    EXPECT_EQ(ctx.event.severity, expected) << status;
  }
}

struct SnowflakeLogin : ::testing::Test {
  ExchangeContext context{connection(ApplicationProtocol::Snowflake)};
  WorkloadMessage message;

  void respond(std::string body, std::string_view path = "/session/v1/login-request",
               bool gzip = false) {
    context.request.uri =
        *http::RequestUri::parse("https://acct.snowflakecomputing.com:443" + std::string(path));
    message.response.emplace();
    if (gzip) {
      ASSERT_TRUE(message.response->head.headers.append("content-encoding", "gzip"));
      body = *GzipCodec().encode(body);
    }
    sent = body;
    message.response->body = http::memory_body(std::move(body));
  }
  std::string sent;
  std::string received() {
    auto collected = testing::run_awaitable(http::collect_body(*message.response->body));
    return collected ? collected->data : "read failed";
  }
  void run() {
    filters::ErrorBuilderAuthErrorResponse f;
    testing::run_awaitable(f.apply(context, message));
  }
};

TEST_F(SnowflakeLogin, ReportedLoginFailureIsRecordedAndTheBodyPassesUnchanged) {
  for (bool gzip : {false, true}) {
    context.event.reason_override.reset();
    context.event.severity = EventSeverity::Info;
    respond(R"({"success":false,"message":"Incorrect username or password was specified."})",
            "/session/v1/login-request", gzip);
    run();
    EXPECT_EQ(context.event.reason_override, "Incorrect username or password was specified.");
    EXPECT_EQ(context.event.severity, EventSeverity::Error);
    EXPECT_EQ(received(), sent);
  }
}

TEST_F(SnowflakeLogin, OtherBodiesRecordNothing) {
  struct Case {
    std::string body;
    std::string path;
    std::optional<std::string> error_line;
  };
  const Case cases[] = {
      {R"({"success":true})", "/session/v1/login-request", std::nullopt},
      {R"({"success":false})", "/session/v1/login-request", std::nullopt},
      {R"({"success":false,"message":7})", "/session/v1/login-request", std::nullopt},
      {R"({"success":false,"message":"m"})", "/session/v1/login-request/", std::nullopt},
      {R"({"success":"false","message":"m"})", "/session/v1/login-request",
       "Auth response didn't contain proper success key."},
      {R"([{"success":false}])", "/session/v1/login-request", "Response body is not json object"},
      {"not json", "/session/v1/login-request", "Kestro unable to parse JSON in the request body."},
  };
  for (const Case& c : cases) {
    testing::LogCapture logs(log::LevelFilter::Error);
    context.event.reason_override.reset();
    context.event.severity = EventSeverity::Info;
    respond(c.body, c.path);
    run();
    EXPECT_EQ(context.event.reason_override, std::nullopt) << c.body;
    EXPECT_EQ(context.event.severity, EventSeverity::Info) << c.body;
    EXPECT_EQ(received(), c.body);
    if (c.error_line) {
      EXPECT_THAT(logs.lines(), ElementsAre(::testing::EndsWith(" - " + *c.error_line))) << c.body;
    } else {
      EXPECT_THAT(logs.lines(), IsEmpty()) << c.body;
    }
  }
}

TEST_F(SnowflakeLogin, OnlySnowflakeConnectionsAreRead) {
  context.connection_info = connection(ApplicationProtocol::Http);
  respond(R"({"success":false,"message":"m"})");
  run();
  EXPECT_EQ(context.event.reason_override, std::nullopt);
}

// --- Counting ---------------------------------------------------------------------------------

TEST(Metrics, SteeringIsCountedOncePerExchangeAndNeverForTransparentTraffic) {
  auto metrics = std::make_shared<ProxyMetrics>();
  ExchangeContext ctx(connection());
  WorkloadMessage m;
  filters::ExplicitSteeringMetricsHandler f(metrics);
  testing::run_awaitable(f.apply(ctx, m));
  testing::run_awaitable(f.apply(ctx, m));
  EXPECT_EQ(metrics->explicit_steering().value({"http", std::nullopt, std::nullopt, std::nullopt}),
            1u);
  ctx.set_directive(policy());
  filters::ExplicitSteeringMetricsHandler g(metrics);
  testing::run_awaitable(g.apply(ctx, m));
  EXPECT_EQ(metrics->explicit_steering().value({"http", "rs-1", "cw", "sw"}), 1u);
  ctx.steering = Steering::Transparent;
  filters::ExplicitSteeringMetricsHandler t(metrics);
  testing::run_awaitable(t.apply(ctx, m));
  EXPECT_EQ(metrics->explicit_steering().size(), 2u);
}

TEST(Metrics, InjectionOutcomeIsSuccessOnlyWhenEveryAttemptSucceeded) {
  auto metrics = std::make_shared<ProxyMetrics>();
  const std::vector<std::vector<bool>> runs = {{}, {true, true}, {true, false, true}, {false}};
  for (const auto& results : runs) {
    ExchangeContext ctx(connection(ApplicationProtocol::Mcp));
    ctx.event.injection_results = results;
    WorkloadMessage m;
    filters::CredentialInjectionMetrics f(metrics);
    testing::run_awaitable(f.apply(ctx, m));
  }
  EXPECT_EQ(metrics->credential_injections().value({"mcp", "success"}), 1u);
  EXPECT_EQ(metrics->credential_injections().value({"mcp", "failure"}), 2u);
  EXPECT_EQ(metrics->credential_injections().size(), 2u);
}

}  // namespace
}  // namespace kestro::proxy
