#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <future>
#include <mutex>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/beast/http/write.hpp>

#include "credentials/edge_functions.hpp"
#include "json/value.hpp"
#include "log_capture.hpp"
#include "loopback_server.hpp"
#include "test_ca.hpp"
#include "test_support.hpp"

namespace kestro::credentials {
namespace {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using ::testing::HasSubstr;
using ::testing::Not;
using Op = testing::FakeControlPlaneClient::Op;
using namespace test;
using namespace std::chrono_literals;

// The request as a stub received it.
struct Received {
  std::string method;
  std::string target;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
};

class Recorder {
 public:
  void record(const testing::HttpRequest& req) {
    Received r{std::string(req.method_string()), std::string(req.target()), {}, req.body()};
    for (const auto& f : req)
      r.headers.emplace_back(std::string(f.name_string()), std::string(f.value()));
    std::lock_guard lock(mutex_);
    requests_.push_back(std::move(r));
  }
  std::vector<Received> requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<Received> requests_;
};

std::string header_of(const Received& r, std::string_view name) {
  for (const auto& [n, v] : r.headers) {
    if (boost::beast::iequals(n, name)) return v;
  }
  return "<none>";
}

// The test CA is trusted through SSL_CERT_FILE, as the edge-function client uses the platform
// roots.
struct TrustedCa {
  testing::TestCa ca;
  testing::TempDir dir;
  testing::IssuedCertificate leaf = ca.issue_for({"127.0.0.1", "localhost"});
  TrustedCa() { ::setenv("SSL_CERT_FILE", dir.write("root.pem", ca.certificate_pem()).c_str(), 1); }
};
TrustedCa& trusted_ca() {
  static TrustedCa instance;
  return instance;
}

// A loopback HTTPS stub with the test CA's certificate, answering every request with `answer`.
// (The handler is a named value: g++ 12 destroys a temporary lambda argument of a co_await twice.)
std::unique_ptr<testing::LoopbackServer> https_stub(
    std::function<testing::HttpResponse(const testing::HttpRequest&)> answer) {
  auto shared = std::make_shared<std::function<testing::HttpResponse(const testing::HttpRequest&)>>(
      std::move(answer));
  return testing::LoopbackServer::tls(
      testing::make_server_tls_context(trusted_ca().leaf),
      [shared](testing::LoopbackServer::TlsStream& s) -> asio::awaitable<void> {
        std::function<testing::HttpResponse(const testing::HttpRequest&)> handler = *shared;
        co_await testing::serve_http(s, handler);
      });
}

types::HttpCollectRequest body_at(std::string path, std::vector<std::string> refinements = {}) {
  types::HttpCollectRequest r{types::BodyAsJson{*types::HttpPath::try_from(path)}, {}};
  for (auto& p : refinements)
    r.refinement_requests.push_back(types::IdentityAsJson{*types::HttpPath::try_from(p)});
  return r;
}
types::HttpCollectRequest header_value(std::string name) {
  return types::HttpCollectRequest{types::HeaderAsText{std::move(name)}, {}};
}
types::ResponseQuery query_for(std::string field, types::HttpCollectRequest value,
                               types::ResponseQueryCache cache) {
  return types::ResponseQuery{std::move(field), std::move(value), std::move(cache)};
}

struct EdgeFunctionTest : ::testing::Test, Sources {
  std::shared_ptr<directive::AgentProxyDirective> directive_ = [] {
    auto d = std::make_shared<directive::AgentProxyDirective>();
    d->id = "directive-edge";
    return d;
  }();
  EdgeFunctionContext context{
      directive_,
      std::make_shared<const directive::DirectiveRequest>(request()),
      nullptr,
      sources,
      [](const directive::AgentProxyDirective&) -> asio::awaitable<SharedAssessments> {
        co_return share_assessments(assessments());
      },
      std::make_shared<const assessment::Assessments>(assessments())};

  directive::CredentialFunction function_to(uint16_t port, bool tls = true) {
    directive::CredentialFunction f;
    f.http_request_parts.method = types::HttpMethod::GET;
    f.http_request_parts.host = "127.0.0.1";
    f.http_request_parts.port = port;
    f.http_request_parts.path = "/token";
    f.http_request_parts.tls = tls;
    f.http_request_parts.timeout_connect = 5;
    f.http_request_parts.timeout = 30;
    return f;
  }

  Status run(const directive::CredentialFunction& f) {
    return testing::run_awaitable(run_edge_functions(context, f));
  }

  // The cached value under `name` for this connection's key, if live.
  std::optional<TtlEntry<CachedCredential>> cached(const std::string& name) {
    CredentialsCacheKey key(directive_->id, *context.assessments, context.collected);
    return testing::run_awaitable(
        [](SharedCredentialsCache c, const CredentialsCacheKey* k,
           std::string n) -> asio::awaitable<std::optional<TtlEntry<CachedCredential>>> {
          auto g = co_await c->read();
          const auto* e = g->find(CredentialsLookup{k, n});
          if (!e) co_return std::nullopt;
          co_return *e;
        }(cache, &key, name));
  }
};

// --- Response queries ------------------------------------------------------------------------------

std::unique_ptr<testing::LoopbackServer> json_stub(unsigned status = 500) {
  return https_stub([status](const testing::HttpRequest&) {
    testing::HttpResponse res{static_cast<http::status>(status), 11};
    res.set(http::field::content_type, "application/json");
    res.set("x-session", "sess-1");
    res.set("x-ttl", "+60");
    res.set("x-negative", "-1");
    res.set("x-empty", "");
    res.set("x-big", "18446744073709551616");
    res.set("x-max", "18446744073709551615");
    res.body() =
        R"({"data":{"token":"tok-1","nested":"{\"inner\":\"deep\"}"},"ttls":{"spaced":"60 "}})";
    return res;
  });
}

TEST_F(EdgeFunctionTest, ResponseQueries) {
  auto server = json_stub();
  struct Case {
    std::string name;
    std::vector<types::ResponseQuery> queries;
    std::string error;  // empty: success
    std::vector<std::pair<std::string, std::string>> values;
    std::optional<uint64_t> ttl;  // of the first value
  };
  const std::string kResponse = "Error processing response from edge function: ";
  std::vector<Case> cases = {
      {"body path, fixed time, 500 status",
       {query_for("$PROXY_TOKEN", body_at("data.token"), uint64_t{120})},
       "",
       {{"PROXY_TOKEN", "tok-1"}},
       120},
      {"header with the cache time from a header with a plus sign",
       {query_for("Session $PROXY_SESSION here", header_value("x-session"), header_value("x-ttl"))},
       "",
       {{"PROXY_SESSION", "sess-1"}},
       60},
      {"refinement into JSON held in a string",
       {query_for("$PROXY_DEEP", body_at("data.nested", {"inner"}), uint64_t{5})},
       "",
       {{"PROXY_DEEP", "deep"}},
       5},
      {"largest cache time clamps",
       {query_for("$PROXY_M", header_value("x-session"), header_value("x-max"))},
       "",
       {{"PROXY_M", "sess-1"}},
       std::nullopt},
      {"template without a variable",
       {query_for("plain", body_at("data.token"), uint64_t{5})},
       kResponse + "Couldn't extract variable name from template plain",
       {},
       std::nullopt},
      {"cache time with a space",
       {query_for("$PROXY_X", body_at("data.token"), body_at("ttls.spaced"))},
       kResponse +
           "Couldn't parse cache time from edge function HTTP response: invalid digit found in string",
       {},
       std::nullopt},
      {"negative cache time",
       {query_for("$PROXY_X", body_at("data.token"), header_value("x-negative"))},
       kResponse +
           "Couldn't parse cache time from edge function HTTP response: invalid digit found in string",
       {},
       std::nullopt},
      {"empty cache time",
       {query_for("$PROXY_X", body_at("data.token"), header_value("x-empty"))},
       kResponse +
           "Couldn't parse cache time from edge function HTTP response: cannot parse integer from empty string",
       {},
       std::nullopt},
      {"cache time too large",
       {query_for("$PROXY_X", body_at("data.token"), header_value("x-big"))},
       kResponse +
           "Couldn't parse cache time from edge function HTTP response: number too large to fit in target type",
       {},
       std::nullopt},
      {"all or nothing: the second query fails",
       {query_for("$PROXY_FIRST", body_at("data.token"), uint64_t{60}),
        query_for("$PROXY_SECOND", body_at("data.absent"), uint64_t{60})},
       kResponse + "Error processing first request in ordered request chain: ",
       {},
       std::nullopt},
  };
  for (const auto& c : cases) {
    cache = make_credentials_cache(clocks);
    context.sources.cache = cache;
    auto f = function_to(server->port());
    f.response_query = c.queries;
    auto result = run(f);
    if (c.error.empty()) {
      ASSERT_TRUE(result) << c.name << ": " << result.error().message();
      for (const auto& [name, value] : c.values) {
        auto entry = cached(name);
        ASSERT_TRUE(entry) << c.name;
        EXPECT_EQ(entry->value.credential.value, value) << c.name;
        EXPECT_FALSE(entry->value.authorization_chain) << c.name;
        if (c.ttl && &name == &c.values[0].first) {
          EXPECT_EQ(entry->expiry, clocks->wall_now() + std::chrono::seconds(*c.ttl)) << c.name;
        }
      }
      EXPECT_EQ(cache_len(), c.values.size()) << c.name;
    } else {
      ASSERT_FALSE(result) << c.name;
      EXPECT_THAT(result.error().message(), ::testing::StartsWith(c.error)) << c.name;
      EXPECT_EQ(cache_len(), 0u) << c.name;
    }
  }
}

TEST_F(EdgeFunctionTest, AFixedCacheTimeOfZeroStoresAnExpiredEntry) {
  auto server = json_stub(200);
  auto f = function_to(server->port());
  f.response_query = {query_for("$PROXY_TOKEN", body_at("data.token"), uint64_t{0})};
  ASSERT_TRUE(run(f));
  EXPECT_EQ(cache_len(), 1u);
  EXPECT_FALSE(cached("PROXY_TOKEN"));
}

// --- The request -----------------------------------------------------------------------------------

TEST_F(EdgeFunctionTest, TheRequestCarriesTheResolvedFiltersAndNoQueryCachesNothing) {
  testing::LogCapture logs(log::LevelFilter::Info, clocks);
  auto recorder = std::make_shared<Recorder>();
  auto server = https_stub([recorder](const testing::HttpRequest& req) {
    recorder->record(req);
    return testing::text_response(201, "created");
  });
  cp->set_credential("API_KEY", "k-123");
  cp->set_credential("CLIENT_SECRET", "cs-456");
  auto f = function_to(server->port());
  auto& parts = f.http_request_parts;
  parts.method = types::HttpMethod::POST;
  parts.headers = {{"x-static", "1"}, {"authorization", "old"}};
  parts.query_params = {{"grant_type", "client_credentials"}};
  parts.body_template = directive::HttpBodyTemplate{
      directive::HttpBodyTemplate::Kind::Json,
      *json::parse_json_value(R"({"client":{"secret":"x"},"keep":1})"), ""};
  directive::AgentProxyDirectiveFiltersInjectHTTP filters;
  filters.header_filters = {header("Authorization", "Key $API_KEY")};
  filters.query_param_filters = {query("audience", "edge")};
  filters.body_filters = {
      *types::BodyFilter::create("$CLIENT_SECRET", "client.secret", types::InjectAction::Replace)};
  parts.http_inject_filters = filters;

  auto result = run(f);
  ASSERT_TRUE(result) << result.error().message();
  auto requests = recorder->requests();
  ASSERT_EQ(requests.size(), 1u);
  const auto& r = requests[0];
  EXPECT_EQ(r.method, "POST");
  EXPECT_EQ(r.target, "/token?grant_type=client_credentials&audience=edge");
  EXPECT_EQ(header_of(r, "x-static"), "1");
  EXPECT_EQ(header_of(r, "authorization"), "Key k-123");  // the old one removed, case-insensitively
  EXPECT_EQ(header_of(r, "content-type"), "application/json");
  EXPECT_EQ(r.body, R"({"client":{"secret":"cs-456"},"keep":1})");
  EXPECT_EQ(cp->calls(Op::GetCredentials), 1u);
  EXPECT_EQ(cache_len(), 2u);  // only what resolution stored (with TTL 0: already expired)
  EXPECT_FALSE(cached("API_KEY"));
  const std::string d = "credential function to 127.0.0.1:" + std::to_string(server->port());
  EXPECT_THAT(logs.text(), HasSubstr(d + " response code: 201"));
  EXPECT_THAT(logs.text(), HasSubstr(d + " has no response query - no credentials to cache."));
  EXPECT_THAT(logs.text(), HasSubstr("EdgeFunction - finished " + d + "."));
  EXPECT_THAT(logs.text(), Not(HasSubstr("k-123")));
  EXPECT_THAT(logs.text(), Not(HasSubstr("cs-456")));
}

TEST_F(EdgeFunctionTest, PlainHttpWithoutFiltersAndATextBody) {
  auto recorder = std::make_shared<Recorder>();
  auto server =
      testing::LoopbackServer::plain([recorder](asio::ip::tcp::socket& s) -> asio::awaitable<void> {
        std::function<testing::HttpResponse(const testing::HttpRequest&)> handler =
            [recorder](const testing::HttpRequest& req) {
              recorder->record(req);
              auto res = testing::text_response(200, "plain text, not JSON");
              res.set("x-token", "from-header");
              return res;
            };
        co_await testing::serve_http(s, handler);
      });
  auto f = function_to(server->port(), false);
  f.http_request_parts.method = types::HttpMethod::PUT;
  f.http_request_parts.body_template = directive::HttpBodyTemplate{
      directive::HttpBodyTemplate::Kind::UnicodeText, {}, "a=$NOT_A_VARIABLE_HERE"};
  f.response_query = {query_for("$PROXY_H", header_value("x-token"), uint64_t{30})};
  auto result = run(f);
  ASSERT_TRUE(result) << result.error().message();
  EXPECT_EQ(recorder->requests().at(0).body, "a=$NOT_A_VARIABLE_HERE");
  EXPECT_EQ(header_of(recorder->requests().at(0), "content-type"), "<none>");
  EXPECT_EQ(cached("PROXY_H")->value.credential.value, "from-header");
  EXPECT_EQ(cp->calls(Op::GetCredentials), 0u);
}

TEST_F(EdgeFunctionTest, BodiesAreDecodedByTheirCharset) {
  struct Case {
    std::string name;
    std::string content_type;
    std::string body;
  };
  std::string utf16 = "\xFF\xFE";
  for (char c : std::string(R"({"v":"caf)")) utf16 += std::string{c, '\0'};
  utf16 += std::string("\xE9\0\"\0}\0", 6);
  std::vector<Case> cases = {
      {"windows-1252", "application/json; charset=windows-1252", "{\"v\":\"caf\xE9\"}"},
      {"UTF-16 little-endian with a byte-order mark", "application/json", utf16},
      {"UTF-8 by default", "application/json", "{\"v\":\"caf\xC3\xA9\"}"},
  };
  for (const auto& c : cases) {
    auto server = https_stub([c](const testing::HttpRequest&) {
      testing::HttpResponse res{http::status::ok, 11};
      res.set(http::field::content_type, c.content_type);
      res.body() = c.body;
      return res;
    });
    auto f = function_to(server->port());
    f.response_query = {query_for("$PROXY_V", body_at("v"), uint64_t{30})};
    auto result = run(f);
    ASSERT_TRUE(result) << c.name << ": " << result.error().message();
    EXPECT_EQ(cached("PROXY_V")->value.credential.value, "caf\xC3\xA9") << c.name;
  }
}

TEST_F(EdgeFunctionTest, VariableResolutionFailureNamesNoSecret) {
  cp->set_credential("KEY", std::nullopt);
  auto f = function_to(1);
  directive::AgentProxyDirectiveFiltersInjectHTTP filters;
  filters.header_filters = {header("x-key", "$KEY")};
  f.http_request_parts.http_inject_filters = filters;
  auto result = run(f);
  ASSERT_FALSE(result);
  EXPECT_EQ(
      result.error().message(),
      "Variable resolution failed when executing edge function: Kestro encountered an error when trying "
      "to inject HTTP credentials: Credential \"KEY\" not received from the backend.; missing credential "
      "variables: KEY");
}

TEST_F(EdgeFunctionTest, AnInvalidBodyFilterPathFailsBuildingTheRequest) {
  auto f = function_to(1);
  f.http_request_parts.body_template =
      directive::HttpBodyTemplate{directive::HttpBodyTemplate::Kind::UnicodeText, {}, "$V"};
  directive::AgentProxyDirectiveFiltersInjectHTTP filters;
  filters.header_filters = {header("x-bad", "line\r\nbreak")};
  f.http_request_parts.http_inject_filters = filters;
  auto result = run(f);
  ASSERT_FALSE(result);
  EXPECT_THAT(result.error().message(),
              ::testing::StartsWith("Error creating resolved request from edge function: "));
  EXPECT_THAT(result.error().message(), Not(HasSubstr("break")));
}

// --- Time-outs -------------------------------------------------------------------------------------

// Drives `task` on the test thread while waiting for real network events, until `ready` holds;
// then advances the fake clocks by `step` and runs the task to its end.
template <class T>
T run_until_then_advance(asio::io_context& io, testing::FakeClocks& clocks, asio::awaitable<T> task,
                         const std::function<bool()>& ready, Duration step) {
  auto result = asio::co_spawn(io, std::move(task), asio::use_future);
  auto deadline = std::chrono::steady_clock::now() + 10s;
  while (!ready() && std::chrono::steady_clock::now() < deadline) {
    io.restart();
    io.run_one_for(5ms);
  }
  clocks.advance(step);
  while (result.wait_for(0s) != std::future_status::ready &&
         std::chrono::steady_clock::now() < deadline) {
    io.restart();
    io.run_one_for(5ms);
  }
  return result.get();
}

TEST_F(EdgeFunctionTest, AStalledServerHitsTheConnectTimeOutThenTheTotalTimeOut) {
  cp->set_credential("SECRET", "very-secret-value");
  directive::AgentProxyDirectiveFiltersInjectHTTP filters;
  filters.query_param_filters = {query("key", "$SECRET")};

  // A listener that never accepts: TCP connects, the TLS handshake never completes.
  asio::io_context io;
  asio::ip::tcp::acceptor silent(io, {asio::ip::make_address("127.0.0.1"), 0});
  auto f = function_to(silent.local_endpoint().port());
  f.http_request_parts.http_inject_filters = filters;
  f.response_query = {query_for("$PROXY_X", body_at("x"), uint64_t{5})};
  auto result = run_until_then_advance(
      io, *clocks, run_edge_functions(context, f), [&] { return clocks->pending_sleeps() >= 2; },
      Duration::from_secs(5));
  ASSERT_FALSE(result);
  EXPECT_THAT(result.error().message(),
              ::testing::StartsWith("Error running edge function executable: "));
  EXPECT_THAT(result.error().message(), HasSubstr("connect timed out"));
  EXPECT_THAT(result.error().message(), Not(HasSubstr("very-secret-value")));

  // A server that takes the request and never answers.
  std::atomic<bool> got_request{false};
  auto server = testing::LoopbackServer::tls(
      testing::make_server_tls_context(trusted_ca().leaf),
      [&got_request](testing::LoopbackServer::TlsStream& s) -> asio::awaitable<void> {
        char buf[4096];
        for (;;) {
          boost::system::error_code ec;
          co_await s.async_read_some(asio::buffer(buf),
                                     asio::redirect_error(asio::use_awaitable, ec));
          if (ec) co_return;
          got_request = true;
        }
      });
  f = function_to(server->port());
  f.http_request_parts.http_inject_filters = filters;
  f.http_request_parts.timeout_connect = 1000;
  f.http_request_parts.timeout = 3;
  result = run_until_then_advance(
      io, *clocks, run_edge_functions(context, f), [&] { return got_request.load(); },
      Duration::from_secs(3));
  ASSERT_FALSE(result);
  EXPECT_THAT(result.error().message(),
              ::testing::StartsWith("Error running edge function executable: "));
  EXPECT_THAT(result.error().message(), HasSubstr("request timed out"));
  EXPECT_THAT(result.error().message(), Not(HasSubstr("very-secret-value")));
  EXPECT_FALSE(cached("PROXY_X"));
}

// --- Signing ---------------------------------------------------------------------------------------

TEST_F(EdgeFunctionTest, ASigV4SignedRequestVerifiesWithBotocore) {
  auto recorder = std::make_shared<Recorder>();
  auto server = https_stub([recorder](const testing::HttpRequest& req) {
    recorder->record(req);
    return testing::text_response(200, "{}");
  });
  cp->set_credential("AK", "AKIDEXAMPLE");
  cp->set_credential("SK", "wJalrXUtnFEMI/K7MDENG+bPxRfiCYEXAMPLEKEY");
  cp->set_credential("ST", "session-token-value");
  struct Case {
    std::string service;
    std::string path;
  };
  // STS encodes the path twice in the canonical request, S3 once.
  std::vector<Case> cases = {{"sts", "/sts/get token"}, {"s3", "/bucket/my file.txt"}};
  for (size_t i = 0; i < cases.size(); ++i) {
    const auto& c = cases[i];
    auto f = function_to(server->port());
    f.http_request_parts.method = types::HttpMethod::POST;
    f.http_request_parts.path = c.path;
    f.http_request_parts.query_params = {{"Action", "GetCallerIdentity"},
                                         {"Version", "2011-06-15"}};
    f.http_request_parts.body_template = directive::HttpBodyTemplate{
        directive::HttpBodyTemplate::Kind::UnicodeText, {}, "payload=1"};
    f.http_request_parts.headers = {{"content-type", "application/x-www-form-urlencoded"}};
    directive::AgentProxyDirectiveFiltersInjectHTTP filters;
    filters.signature = types::SignatureKind{{aws::AwsSignatureVersion::V4,
                                              {c.service},
                                              "eu-west-1",
                                              types::ResolvableValue::from("$AK"),
                                              types::ResolvableValue::from("$SK"),
                                              types::ResolvableValue::from("$ST")}};
    f.http_request_parts.http_inject_filters = filters;
    auto result = run(f);
    ASSERT_TRUE(result) << c.service << ": " << result.error().message();
    auto r = recorder->requests().at(i);
    EXPECT_EQ(header_of(r, "x-amz-security-token"), "session-token-value") << c.service;
    EXPECT_THAT(header_of(r, "authorization"),
                ::testing::StartsWith("AWS4-HMAC-SHA256 Credential=AKIDEXAMPLE/"));

    std::string headers = "[";
    for (size_t h = 0; h < r.headers.size(); ++h) {
      if (h) headers += ",";
      headers += "[" +
                 json::to_compact_json(json::JsonValue(r.headers[h].first),
                                       json::NumberForm::source_text) +
                 "," +
                 json::to_compact_json(json::JsonValue(r.headers[h].second),
                                       json::NumberForm::source_text) +
                 "]";
    }
    headers += "]";
    std::string case_json =
        R"({"method":"POST","url":)" +
        json::to_compact_json(
            json::JsonValue("https://127.0.0.1:" + std::to_string(server->port()) + r.target),
            json::NumberForm::source_text) +
        R"(,"headers":)" + headers + R"(,"body":"payload=1","access_key":"AKIDEXAMPLE",)" +
        R"("secret_key":"wJalrXUtnFEMI/K7MDENG+bPxRfiCYEXAMPLEKEY","token":"session-token-value",)" +
        R"("region":"eu-west-1","service":")" + c.service + R"("})";
    testing::TempDir dir;
    auto in = dir.write("case.json", case_json);
    auto out = dir.path() / "out.txt";
    std::string cmd = "/usr/bin/python3 " KESTRO_TESTDATA_DIR "/verify_sigv4.py < " + in.string() +
                      " > " + out.string();
    int rc = std::system(cmd.c_str());
    std::ifstream verdict(out);
    std::string text((std::istreambuf_iterator<char>(verdict)), std::istreambuf_iterator<char>());
    EXPECT_EQ(rc, 0) << c.service << ": " << text;
    EXPECT_EQ(text, "OK\n") << c.service;
  }
}

// --- Encode functions ------------------------------------------------------------------------------

TEST_F(EdgeFunctionTest, EncodeFunctionCachesItsBase64ForTheInjectingFilters) {
  cp->set_credential("USER", "user");
  cp->set_credential("PASS", "pass");
  directive::EncodeFunction e{types::Encoding::Base64, "$USER:$PASS", "$PROXY_BASIC", 600};
  auto ok = testing::run_awaitable(run_encode_function(context, e));
  ASSERT_TRUE(ok) << ok.error().message();
  auto entry = cached("PROXY_BASIC");
  ASSERT_TRUE(entry);
  EXPECT_EQ(entry->value.credential.value, "dXNlcjpwYXNz");
  EXPECT_EQ(entry->expiry, clocks->wall_now() + 600s);
  EXPECT_EQ(cp->calls(Op::GetCredentials), 1u);

  // An injecting filter of the same connection finds it without asking the control plane.
  directive::AgentProxyDirectiveFiltersInjectHTTP filters;
  filters.header_filters = {header("authorization", "Basic $PROXY_BASIC")};
  ResolvableFilterList list = http_inject_resolvable_filters(filters);
  auto chain = testing::run_awaitable(resolve_credentials(list, directive_->id, *context.request,
                                                          *context.assessments, sources, nullptr));
  ASSERT_TRUE(chain) << chain.error().message();
  EXPECT_EQ(filters.header_filters[0].field_value, "Basic dXNlcjpwYXNz");
  EXPECT_EQ(cp->calls(Op::GetCredentials), 1u);
}

TEST_F(EdgeFunctionTest, EncodeFunctionEdgeCases) {
  struct Case {
    std::string name;
    directive::EncodeFunction function;
    std::string error;
    std::string value;
  };
  std::vector<Case> cases = {
      {"no variables: encoded as it stands",
       {types::Encoding::Base64, "ab", "$PROXY_A", 60},
       "",
       "YWI="},
      {"padding of two", {types::Encoding::Base64, "a", "x $PROXY_A y", 60}, "", "YQ=="},
      {"a variable twice",
       {types::Encoding::Base64, "$U$U", "$PROXY_A", 60},
       "Duplications are detected in variable names",
       ""},
      {"template without a variable",
       {types::Encoding::Base64, "ab", "PROXY_A", 60},
       "Invalid field template 'PROXY_A' in edge function encode function to encode <redacted> as Base64, cache as "
       "PROXY_A for 60s. Expected '$VARIABLE_NAME' format",
       ""},
  };
  for (const auto& c : cases) {
    cache = make_credentials_cache(clocks);
    context.sources.cache = cache;
    auto ok = testing::run_awaitable(run_encode_function(context, c.function));
    if (c.error.empty()) {
      ASSERT_TRUE(ok) << c.name << ": " << ok.error().message();
      EXPECT_EQ(cached("PROXY_A")->value.credential.value, c.value) << c.name;
    } else {
      ASSERT_FALSE(ok) << c.name;
      EXPECT_EQ(ok.error().message(), c.error) << c.name;
      EXPECT_EQ(cache_len(), 0u) << c.name;
    }
  }
  EXPECT_EQ(cp->calls(Op::GetCredentials), 0u);
}

TEST(ParseCacheTime, RustLikeUnsignedParsing) {
  struct Case {
    std::string text;
    std::optional<uint64_t> value;
    std::string error;
  };
  std::vector<Case> cases = {
      {"60", 60, ""},
      {"+60", 60, ""},
      {"0", 0, ""},
      {"18446744073709551615", UINT64_MAX, ""},
      {"18446744073709551616", std::nullopt, "number too large to fit in target type"},
      {"99999999999999999999x", std::nullopt, "invalid digit found in string"},
      {"", std::nullopt, "cannot parse integer from empty string"},
      {"+", std::nullopt, "invalid digit found in string"},
      {"-1", std::nullopt, "invalid digit found in string"},
      {" 60", std::nullopt, "invalid digit found in string"},
      {"++1", std::nullopt, "invalid digit found in string"},
  };
  for (const auto& c : cases) {
    auto r = parse_cache_time(c.text);
    if (c.value) {
      ASSERT_TRUE(r) << c.text;
      EXPECT_EQ(*r, *c.value) << c.text;
    } else {
      ASSERT_FALSE(r) << c.text;
      EXPECT_EQ(r.error().message(), c.error) << c.text;
    }
  }
}

}  // namespace
}  // namespace kestro::credentials
