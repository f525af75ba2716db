// The request-data collector and the edge-function step.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <set>

#include "credentials/caches.hpp"
#include "proxy/exchange/error.hpp"
#include "proxy/exchange/body_codec.hpp"
#include "proxy/filters/edge_function_executor.hpp"
#include "proxy/filters/http_data_collector.hpp"
#include "testing/fake_clocks.hpp"
#include "testing/log_capture.hpp"
#include "testing/run_awaitable.hpp"

namespace kestro::proxy {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

std::vector<std::string> messages(const testing::LogCapture& logs) {
  std::vector<std::string> out;
  for (const std::string& l : logs.lines()) out.push_back(l.substr(l.find(" - ") + 3));
  return out;
}

directive::CollectRequest header_text(std::string name) {
  return {types::NonIdentityHttpCollectRequest{types::HeaderAsText{std::move(name)}}};
}
directive::CollectRequest body_json(std::string_view path) {
  return {
      types::NonIdentityHttpCollectRequest{types::BodyAsJson{*types::HttpPath::try_from(path)}}};
}
directive::CollectRequest sigv4(std::string name) {
  return {types::NonIdentityHttpCollectRequest{
      types::HeaderAsAWSSignatureV4AccessKeyId{std::move(name)}}};
}

struct Collector : ::testing::Test {
  ExchangeContext context{std::make_shared<ProxiedConnection>()};
  WorkloadMessage message;

  void request(std::string uri, std::vector<std::pair<std::string, std::string>> headers,
               std::string body = {}) {
    message.request.emplace();
    message.request->head.uri = *http::RequestUri::parse(uri);
    for (auto& [n, v] : headers) ASSERT_TRUE(message.request->head.headers.append(n, v));
    message.request->body = http::memory_body(std::move(body));
  }
  void collect(std::vector<directive::CollectRequest> list) {
    directive::AgentProxyDirective d;
    d.id = "p-1";
    d.server_workload.collect = std::move(list);
    context.set_directive(std::move(d));
    filters::HttpDataCollector f;
    testing::run_awaitable(f.apply(context, message));
  }
  std::vector<std::optional<std::string>> values() {
    std::vector<std::optional<std::string>> out;
    if (!context.collected_data) return out;
    for (const auto& r : *context.collected_data) {
      out.push_back(std::get<types::CollectedHttpData>(r.kind).value);
    }
    return out;
  }
  std::string body() {
    auto c = testing::run_awaitable(http::collect_body(*message.request->body));
    return c ? c->data : "read failed";
  }
  std::string header(std::string_view name) {
    const auto* e = message.request->head.headers.find(name);
    return e ? e->value : "absent";
  }
};

TEST_F(Collector, BodyIsReadOnceAndWrittenBackSortedWithItsLength) {
  for (bool gzip : {false, true}) {
    std::string text = R"({"b":{"y":2,"x":1},"a":"s","n":null,"c":[1, 2.50]})";
    std::vector<std::pair<std::string, std::string>> headers = {{"content-length", "0"}};
    if (gzip) {
      headers.emplace_back("content-encoding", "gzip");
      text = *GzipCodec().encode(text);
    }
    headers[0].second = std::to_string(text.size());
    request("http://api.test/x", headers, text);
    testing::LogCapture logs(log::LevelFilter::Warn);
    collect({body_json("a"), body_json("b"), body_json("b.x"), body_json("n"), body_json("c"),
             body_json("a.z"), header_text("content-length")});
    EXPECT_EQ(values(), (std::vector<std::optional<std::string>>{
                            "s", R"({"x":1,"y":2})", "1", std::nullopt, "[1,2.5]", std::nullopt,
                            std::to_string(text.size())}));
    EXPECT_THAT(messages(logs), ElementsAre("Couldn't find path 'n' in JSON body",
                                            "Couldn't find path 'a.z' in JSON body"));
    std::string sent = body();
    EXPECT_EQ(header("content-length"), std::to_string(sent.size()));
    if (gzip) sent = *GzipCodec().decode(sent, kBodyIntrospectionLimit);
    // The numbers the collector did not touch keep their text.
    EXPECT_EQ(sent, R"({"a":"s","b":{"x":1,"y":2},"c":[1,2.50],"n":null})");
    EXPECT_EQ(context.event.severity, EventSeverity::Info);
  }
}

TEST_F(Collector, HeaderRequestsLeaveTheBodyUnread) {
  request("http://api.test/x", {{"X-Api-Client", "tool-7"}, {"x-odd", "caf\xC3\xA9"}}, "not json");
  testing::LogCapture logs(log::LevelFilter::Warn);
  collect({header_text("x-api-client"), header_text("x-odd"), header_text("absent")});
  EXPECT_EQ(values(),
            (std::vector<std::optional<std::string>>{"tool-7", std::nullopt, std::nullopt}));
  EXPECT_THAT(messages(logs),
              ElementsAre("HTTP header 'x-odd' contains non-ascii characters, "
                          "can't convert to string: failed to convert header to a str"));
  EXPECT_EQ(body(), "not json");
  const auto& first = std::get<types::CollectedHttpData>((*context.collected_data)[0].kind);
  EXPECT_EQ(first.type, types::CollectLocation::Header);
  EXPECT_EQ(first.path.text(), "x-api-client");
}

TEST_F(Collector, SigV4AccessKeyIdFromTheHeaderOrTheQuery) {
  const std::string good =
      "AWS4-HMAC-SHA256 Credential=AKIDEXAMPLE/20260301/us-east-1/s3/aws4_request, "
      "SignedHeaders=host;x-amz-date, Signature=0123abcd";
  struct Case {
    std::string uri;
    std::optional<std::string> authorization;
    std::optional<std::string> expected;
    std::vector<std::string> warnings;
  };
  const std::vector<Case> cases = {
      {"http://s3.test/b", good, "AKIDEXAMPLE", {}},
      {"http://s3.test/b?X-Amz-Credential=AKIDEXAMPLE%2F20260301%2Fus-east-1%2Fs3%2Faws4_request",
       std::nullopt,
       "AKIDEXAMPLE",
       {}},
      {"http://s3.test/b?X-Amz-Credential=AKIDEXAMPLE%2f20260301",
       std::nullopt,
       std::nullopt,
       {"Couldn't parse access key ID from query parameter: Invalid credential format: access key "
        "contains invalid characters"}},
      {"http://s3.test/b?a=1&X-Amz-Credential",
       std::nullopt,
       std::nullopt,
       {"Couldn't parse access key ID from query parameter: Invalid credential format: missing "
        "access key"}},
      {"http://s3.test/b?a=1", std::nullopt, std::nullopt, {}},
      {"http://s3.test/b",
       std::nullopt,
       std::nullopt,
       {"No query parameters when looking for SigV4 Access Key ID"}},
      // A malformed header: no fall-back to the query.
      {"http://s3.test/b?X-Amz-Credential=AKIDEXAMPLE%2Fx",
       "AWS4-HMAC-SHA256 Credential=akidexample/20260301/us-east-1/s3/aws4_request, "
       "SignedHeaders=host, Signature=00",
       std::nullopt,
       {"Couldn't parse access key ID from header: Header is not a valid AWS SigV4 format or is "
        "incomplete."}},
  };
  for (const Case& c : cases) {
    std::vector<std::pair<std::string, std::string>> headers;
    if (c.authorization) headers.emplace_back("authorization", *c.authorization);
    request(c.uri, headers);
    testing::LogCapture logs(log::LevelFilter::Warn);
    collect({sigv4("Authorization")});
    EXPECT_EQ(values(), std::vector<std::optional<std::string>>{c.expected}) << c.uri;
    EXPECT_EQ(messages(logs), c.warnings) << c.uri;
  }
}

TEST_F(Collector, UnsupportedCodingIsAWarningAndHeadersStillWork) {
  request("http://api.test/x", {{"content-encoding", "br"}, {"x-id", "7"}}, "\x01\x02");
  testing::LogCapture logs(log::LevelFilter::Warn);
  collect({body_json("a"), header_text("x-id")});
  EXPECT_EQ(values(), (std::vector<std::optional<std::string>>{std::nullopt, "7"}));
  EXPECT_THAT(messages(logs),
              ElementsAre("Could not parse the HTTP body: unsupported content encoding: br"));
  EXPECT_EQ(context.event.severity, EventSeverity::Warning);
  EXPECT_EQ(context.event.reason, "unsupported content encoding: br");
  EXPECT_EQ(body(), "\x01\x02");
}

TEST_F(Collector, BodyThatIsNoJsonGoesOnUntouchedWithAWarning) {
  const std::string gz = *GzipCodec().encode("plain words");
  request("http://api.test/x", {{"content-encoding", "gzip"}}, gz);
  collect({body_json("a")});
  EXPECT_EQ(values(), std::vector<std::optional<std::string>>{std::nullopt});
  EXPECT_EQ(context.event.severity, EventSeverity::Warning);
  EXPECT_EQ(context.event.reason, "Kestro unable to parse JSON in the request body.");
  EXPECT_EQ(body(), gz);
}

TEST_F(Collector, EmptyListStillAsksForSignaturesAndStoresAnEmptyList) {
  request("http://api.test/x", {});
  collect({});
  ASSERT_TRUE(context.collected_data);
  EXPECT_THAT(*context.collected_data, IsEmpty());
}

TEST_F(Collector, SigningRequestWithoutAKeyPairIsAWarning) {
  request("http://api.test/x", {{"x-id", "7"}});
  testing::LogCapture logs(log::LevelFilter::Warn);
  collect({header_text("x-id"), directive::CollectRequest{directive::CsrCollectRequest{}}});
  EXPECT_EQ(values(), std::vector<std::optional<std::string>>{"7"});
  EXPECT_EQ(context.event.severity, EventSeverity::Warning);
  EXPECT_THAT(context.event.reason.value_or(""),
              HasSubstr("Client TLS key pair is not initialized. Cannot generate a CSR collect "
                        "response"));
  EXPECT_THAT(messages(logs),
              ElementsAre(HasSubstr("Failed to resolve generic collect responses: ")));
}

TEST_F(Collector, NothingHappensWithoutRequestDirectiveOrCollectList) {
  testing::LogCapture logs(log::LevelFilter::Debug);
  filters::HttpDataCollector f;
  testing::run_awaitable(f.apply(context, message));
  request("http://api.test/x", {});
  testing::run_awaitable(f.apply(context, message));
  context.set_directive(directive::AgentProxyDirective{});
  testing::run_awaitable(f.apply(context, message));
  EXPECT_FALSE(context.collected_data);
  EXPECT_THAT(messages(logs),
              ElementsAre("HttpDataCollector filter start.",
                          "No HTTP request in the workload message, skipping filter.",
                          "HttpDataCollector filter start.",
                          "No directive in the context, skipping filter.",
                          "HttpDataCollector filter start.",
                          "No collection request in server workload, skipping filter."));
}

// --- Edge functions ----------------------------------------------------------------------------

class FakeRunner final : public EdgeFunctionRunning {
 public:
  std::vector<std::string> ran;
  std::set<size_t> failing;  // by the order of runs
  size_t gathered = 0;

  boost::asio::awaitable<assessment::Assessments> gather_assessments(
      const ExchangeContext&) override {
    ++gathered;
    co_return assessment::Assessments{};
  }
  boost::asio::awaitable<Status> run(const directive::EdgeFunction& function,
                                     const ExchangeContext&, const assessment::Assessments&,
                                     const credentials::SharedCredentialsCache&) override {
    const size_t index = ran.size();
    ran.push_back(function.text());
    if (failing.contains(index)) {
      co_return fail(ProxyError::Upstream, "Error running edge function executable: refused");
    }
    co_return Status{};
  }
};

directive::EdgeFunction encode(std::string field_template) {
  directive::EncodeFunction f;
  f.input = "$USER:$PASS";
  f.field_template = std::move(field_template);
  f.cache_duration = 60;
  return {f};
}
directive::EdgeFunction credential(std::string host, std::vector<std::string> templates) {
  directive::CredentialFunction f;
  f.http_request_parts.host = std::move(host);
  f.http_request_parts.port = 443;
  for (auto& t : templates) {
    types::ResponseQuery q;
    q.field_template = std::move(t);
    q.cache_with = uint64_t{60};
    f.response_query.push_back(std::move(q));
  }
  return {f};
}

struct EdgeFunctions : ::testing::Test {
  std::shared_ptr<testing::FakeClocks> clocks = std::make_shared<testing::FakeClocks>();
  credentials::SharedCredentialsCache cache = credentials::make_credentials_cache(clocks);
  std::shared_ptr<FakeRunner> runner = std::make_shared<FakeRunner>();
  ExchangeContext context{std::make_shared<ProxiedConnection>()};
  WorkloadMessage message;

  void directive_with(std::optional<std::vector<directive::EdgeFunction>> functions) {
    directive::AgentProxyDirective d;
    d.id = "p-1";
    d.edge_functions = std::move(functions);
    context.set_directive(std::move(d));
    context.resolved.request = std::make_shared<const directive::DirectiveRequest>();
  }
  // A value for `variable` under the exchange's key, for `ttl`.
  void cached(std::string variable, Duration ttl = Duration::from_secs(60)) {
    auto key = std::make_shared<const credentials::CredentialsCacheKey>(
        "p-1", assessment::Assessments{}, context.collected_data);
    testing::run_awaitable(insert(cache, credentials::CredentialsEntryKey{key, variable},
                                  add_clamped(clocks->wall_now(), ttl)));
  }
  static boost::asio::awaitable<void> insert(credentials::SharedCredentialsCache cache,
                                             credentials::CredentialsEntryKey key,
                                             SystemTime expiry) {
    auto guard = co_await cache->write();
    std::string name = key.name;
    guard->insert(std::move(key), credentials::CachedCredential{{name, "v", 0}, std::nullopt},
                  expiry);
  }
  void run() {
    filters::EdgeFunctionExecutor f(cache, runner);
    testing::run_awaitable(f.apply(context, message));
  }
};

TEST_F(EdgeFunctions, PreconditionsEndTheStepQuietly) {
  testing::LogCapture logs(log::LevelFilter::Debug);
  run();
  directive_with(std::vector<directive::EdgeFunction>{});
  run();
  directive_with(std::nullopt);
  run();
  directive_with(std::vector{encode("$TOKEN")});
  context.resolved.request.reset();
  run();
  context.resolved.request = std::make_shared<const directive::DirectiveRequest>();
  filters::EdgeFunctionExecutor no_runner(cache, nullptr);
  testing::run_awaitable(no_runner.apply(context, message));
  const std::string n = "EdgeFunctionExecutor (HTTP context)";
  EXPECT_THAT(
      messages(logs),
      ElementsAre(n + " filter start.", n + " - no directive in context, ending filter.",
                  n + " filter start.", n + " - no edge functions to process, ending filter.",
                  n + " filter start.", n + " - no edge functions to process, ending filter.",
                  n + " filter start.", n + " - no directive request in context, ending filter.",
                  n + " filter start.",
                  n + " - no control plane client in context, ending filter."));
  EXPECT_THAT(runner->ran, IsEmpty());
  EXPECT_EQ(runner->gathered, 0u);
}

TEST_F(EdgeFunctions, CachedOutputsAreSkippedAndAnythingElseRuns) {
  cached("TOKEN");
  cached("OTHER");
  cached("FIRST");
  cached("OLD", Duration::from_secs(5));
  clocks->advance(Duration::from_secs(5));  // expired, not yet purged
  directive_with(std::vector{
      encode("Bearer $TOKEN"), encode("$OTHER"),    // both present: skipped
      credential("a.test", {"$FIRST", "$SECOND"}),  // the second is missing: runs
      credential("b.test", {}),                     // no queries: always runs
      encode("$OLD"),                               // expired: runs
      encode("no variable"),                        // no variable: runs
  });
  testing::LogCapture logs(log::LevelFilter::Debug);
  run();
  EXPECT_THAT(runner->ran,
              ElementsAre("credential function to a.test:443", "credential function to b.test:443",
                          ::testing::StartsWith("encode function to encode"),
                          ::testing::StartsWith("encode function to encode")));
  EXPECT_EQ(runner->gathered, 1u);
  size_t skipped = 0;
  for (const std::string& m : messages(logs)) {
    if (m.ends_with(" - edge function result is cached, skipping execution")) ++skipped;
  }
  EXPECT_EQ(skipped, 2u);
  EXPECT_EQ(messages(logs).back(), "EdgeFunctionExecutor (HTTP context) filter end.");
}

TEST_F(EdgeFunctions, TheFirstFailureIsRecordedAndEndsTheStep) {
  directive_with(std::vector{credential("one.test", {"$A"}), credential("two.test", {"$B"}),
                             credential("three.test", {"$C"})});
  runner->failing = {1};
  testing::LogCapture logs(log::LevelFilter::Debug);
  run();
  EXPECT_THAT(runner->ran, ElementsAre("credential function to one.test:443",
                                       "credential function to two.test:443"));
  EXPECT_EQ(context.event.severity, EventSeverity::Error);
  EXPECT_EQ(context.event.outcome, EventOutcome::Passthrough);
  EXPECT_EQ(context.event.reason, "Error running edge function executable: refused");
  EXPECT_EQ(messages(logs).back(),
            "Error executing edge function (credential function to two.test:443): Error running "
            "edge function executable: refused");
}

}  // namespace
}  // namespace kestro::proxy
