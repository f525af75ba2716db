#include "directive/model.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <fmt/format.h>
#include <sstream>

#include "directive/diagnostic.hpp"
#include "directive/error.hpp"
#include "directive/reader.hpp"

namespace kestro::directive {
namespace {

namespace t = kestro::types;

std::string read_fixture(const char* name) {
  std::ifstream in(std::string(KESTRO_TESTDATA_DIR) + "/" + name, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

AgentProxyDirective read(std::string_view text) {
  auto d = parse_directive_json(text);
  EXPECT_TRUE(d.has_value()) << (d ? "" : d.error().message());
  return d ? *std::move(d) : AgentProxyDirective{};
}

constexpr std::string_view kMinimal =
    R"({"version":"1","id":"d","issuedAt":"i","expirationTime":"e","targetWorkload":{"action":"forward"}})";

std::string with_workload(std::string_view workload) {
  return R"({"version":"1","id":"d","issuedAt":"i","expirationTime":"e","targetWorkload":)" +
         std::string(workload) + "}";
}

t::HttpPath path(std::string_view text) { return *t::HttpPath::try_from(text); }

// `count` filters of the inject list `key` ("headers", "queryParameters" or "body").
std::string inject_list(std::string_view key, size_t count) {
  std::string list = "[";
  for (size_t i = 0; i < count; ++i) {
    if (i > 0) list += ',';
    list += key == "body"
                ? fmt::format(R"({{"value":"v{}","action":"replace","path":"a.b{}"}})", i, i)
                : fmt::format(R"({{"x-h{}":"$V{}","action":"replace"}})", i, i);
  }
  return list + "]";
}

std::string with_inject_list(std::string_view key, size_t count) {
  return with_workload(
      fmt::format(R"({{"action":"forward","filters":{{"inject":{{"http":{{"{}":{}}}}}}}}})", key,
                  inject_list(key, count)));
}

// Every filter is applied on every request: a list of more than 1024, or a text over 1 MiB (the
// 3.5 MB of 100,000 header filters), is refused with the length message naming the bound.
TEST(DirectiveBounds, FilterListsAndTheTextAreBounded) {
  std::string at_the_size(kMinimal);
  at_the_size.resize(kMaxDirectiveTextBytes, ' ');
  std::string edge_function = read_fixture("full_directive.json");
  const std::string one_filter = R"([ { "x-api-key": "$GATEWAY_KEY", "action": "replace" } ])";
  ASSERT_NE(edge_function.find(one_filter), std::string::npos);
  edge_function.replace(edge_function.find(one_filter), one_filter.size(),
                        inject_list("headers", 1025));
  struct Case {
    const char* name;
    std::string text;
    std::string error;  // the start of the message; empty: the directive reads
  } cases[] = {
      {"1024 header filters", with_inject_list("headers", 1024), ""},
      {"1025 header filters", with_inject_list("headers", 1025),
       "invalid length 1025, expected at most 1024 header filters at line 1 column "},
      {"1024 query-parameter filters", with_inject_list("queryParameters", 1024), ""},
      {"1025 query-parameter filters", with_inject_list("queryParameters", 1025),
       "invalid length 1025, expected at most 1024 query-parameter filters at line 1 column "},
      {"1024 body filters", with_inject_list("body", 1024), ""},
      {"1025 body filters", with_inject_list("body", 1025),
       "invalid length 1025, expected at most 1024 body filters at line 1 column "},
      {"1025 header filters of an edge function's request", edge_function,
       "invalid length 1025, expected at most 1024 header filters"},
      {"a text of 1 MiB", at_the_size, ""},
      {"a text of 1 MiB and a byte", at_the_size + " ",
       "invalid length 1048577, expected a directive text of at most 1048576 bytes at line 1 "
       "column 1048577"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto d = parse_directive_json(c.text);
    if (c.error.empty()) {
      EXPECT_TRUE(d) << d.error().message();
    } else {
      ASSERT_FALSE(d);
      EXPECT_TRUE(d.error().message().starts_with(c.error)) << d.error().message();
    }
  }
  const std::string huge = with_inject_list("headers", 100000);
  ASSERT_GT(huge.size(), 3000000u);
  auto d = parse_directive_json(huge);
  ASSERT_FALSE(d);
  EXPECT_EQ(d.error().message(),
            fmt::format("invalid length {}, expected a directive text of at most 1048576 bytes at "
                        "line 1 column 1048577",
                        huge.size()));
}

TEST(FullDirective, ReadsEveryField) {
  AgentProxyDirective d = read(read_fixture("full_directive.json"));
  EXPECT_EQ(d.version, "1.0.0");
  EXPECT_EQ(d.id, "dir-7f3c2a9e-5b1d-4c8e-9a2f-0e6d4b8c1a37");
  EXPECT_EQ(d.resource_set_id, "rs-payments-prod");
  EXPECT_EQ(d.issued_at, "2026-12-15T03:00:00Z");
  EXPECT_EQ(d.expiration_time, "2026-12-15T04:00:00Z");
  ASSERT_TRUE(d.client_workload);
  EXPECT_EQ(*d.client_workload,
            (ClientWorkload{"wl-client-billing-worker", "billing-worker", true}));
  EXPECT_FALSE(d.error);

  const auto& w = d.server_workload;
  EXPECT_EQ(w.id, "wl-server-s3-invoices");
  EXPECT_EQ(w.name, "invoice-archive");
  EXPECT_EQ(w.event_type_prefix, "kestro.aws.s3");
  ASSERT_TRUE(w.service_endpoint);
  EXPECT_EQ(*w.service_endpoint, (AgentProxyDirectiveServerWorkloadServiceEndpoint{
                                     "http", "TCP", "invoices.s3.eu-west-1.amazonaws.com", 443,
                                     true, TlsCertificateVerificationMode::FullVerification}));
  EXPECT_EQ(w.action, DirectiveAction::Forward);
  EXPECT_EQ(d.target_host(), "invoices.s3.eu-west-1.amazonaws.com");
  EXPECT_EQ(d.target_address(), "invoices.s3.eu-west-1.amazonaws.com:443");

  // Filters: HTTP inject with an AWS signature.
  ASSERT_TRUE(w.filters);
  EXPECT_EQ(w.filters->inject.protocol, AgentProxyDirectiveFiltersInject::Protocol::Http);
  auto http = d.http_inject_filters();
  ASSERT_TRUE(http);
  ASSERT_EQ(http->header_filters.size(), 2u);
  EXPECT_EQ(http->header_filters[0],
            (t::HeaderFilter{"x-kestro-tenant", "$TENANT_ID", t::InjectAction::Replace}));
  EXPECT_EQ(http->header_filters[1],
            (t::HeaderFilter{"x-amz-security-token", "", t::InjectAction::Delete}));
  ASSERT_EQ(http->query_param_filters.size(), 1u);
  EXPECT_EQ(http->query_param_filters[0],
            (t::QueryParamFilter{"X-Amz-Credential", "", t::InjectAction::Delete}));
  ASSERT_TRUE(http->content_type);
  EXPECT_EQ(http->content_type->kind, t::HttpContentType::Kind::Json);
  ASSERT_EQ(http->body_filters.size(), 2u);
  EXPECT_EQ(http->body_filters[0].value(), "$ACCOUNT_ID");
  EXPECT_EQ(http->body_filters[0].path(), "owner.account");
  EXPECT_EQ(http->body_filters[0].action(), t::InjectAction::Replace);
  EXPECT_EQ(http->body_filters[1].value(), std::nullopt);
  EXPECT_EQ(http->body_filters[1].path(), "debug.trace");
  EXPECT_EQ(http->body_filters[1].action(), t::InjectAction::Delete);
  EXPECT_EQ(http->match_filter, (types::TextMap{{"type", "path"}, {"value", "/invoices"}}));
  ASSERT_TRUE(http->signature);
  const auto& aws = http->signature->aws;
  EXPECT_EQ(aws.version, t::AwsSignatureVersion::V4);
  EXPECT_EQ(aws.service_name.name, "s3");
  EXPECT_EQ(aws.region, "eu-west-1");
  EXPECT_EQ(aws.access_key_id.variable_name(), "AWS_ACCESS_KEY_ID");
  EXPECT_EQ(aws.secret_access_key.variable_name(), "AWS_SECRET_ACCESS_KEY");
  EXPECT_EQ(aws.session_token.variable_name(), "AWS_SESSION_TOKEN");

  ASSERT_TRUE(w.filters->connect && w.filters->connect->client_tls_authentication);
  EXPECT_EQ(w.filters->connect->client_tls_authentication->cert_chain, "$CLIENT_CERT_CHAIN");
  ASSERT_TRUE(w.filters->guard);
  const auto& aidr = w.filters->guard->crowdstrike_aidr;
  ASSERT_TRUE(aidr);
  EXPECT_EQ(aidr->base_url, "https://aidr.eu-1.example.internal");
  EXPECT_EQ(aidr->variables(), std::vector<std::string>{"AIDR_TOKEN"});
  EXPECT_FALSE(aidr->fail_open);
  EXPECT_EQ(aidr->timeout_ms, 2500u);
  EXPECT_EQ(aidr->max_retries, 3u);
  const auto& tools = w.filters->guard->tool_filter;
  ASSERT_TRUE(tools);
  EXPECT_EQ(tools->visible.default_decision, ToolFilterDefault::Allow);
  EXPECT_EQ(tools->visible.tools, (std::vector<std::string>{"search", "summarise"}));
  EXPECT_EQ(tools->invocable.default_decision, ToolFilterDefault::Block);
  EXPECT_EQ(tools->invocable.tools, std::vector<std::string>{"search"});

  // Six collect requests: five of the server workload, one of the agent part.
  ASSERT_TRUE(w.collect);
  ASSERT_EQ(w.collect->size(), 5u);
  const auto& c = *w.collect;
  EXPECT_EQ(c[0].kind, (decltype(c[0].kind){t::NonIdentityHttpCollectRequest{
                           t::HeaderAsAWSSignatureV4AccessKeyId{"authorization"}}}));
  EXPECT_EQ(
      c[1].kind,
      (decltype(c[1].kind){t::NonIdentityHttpCollectRequest{t::HeaderAsText{"x-request-id"}}}));
  EXPECT_EQ(c[2].kind, (decltype(c[2].kind){t::NonIdentityHttpCollectRequest{
                           t::BodyAsJson{path("invoice.customer.id")}}}));
  EXPECT_EQ(c[3].kind,
            (decltype(c[3].kind){K8sCollectRequest{{"billing-config", "region.primary"}}}));
  EXPECT_EQ(c[4].kind, (decltype(c[4].kind){HashCollectRequest{HashAlgorithm::Sha256}}));
  ASSERT_TRUE(d.agent);
  ASSERT_EQ(d.agent->collect_requests.size(), 1u);
  EXPECT_EQ(d.agent->collect_requests[0].kind,
            (decltype(c[0].kind){CsrCollectRequest{CsrEncodingFormat::Pem}}));

  // Three edge functions.
  ASSERT_TRUE(d.edge_functions);
  ASSERT_EQ(d.edge_functions->size(), 3u);
  const auto* cred = std::get_if<CredentialFunction>(&(*d.edge_functions)[0].function);
  ASSERT_TRUE(cred);
  const auto& req = cred->http_request_parts;
  EXPECT_EQ(req.method, t::HttpMethod::POST);
  EXPECT_EQ(req.host, "auth-service.internal");
  EXPECT_EQ(req.port, 8443);
  EXPECT_EQ(req.path, "/oauth2/token");
  EXPECT_TRUE(req.tls);
  EXPECT_EQ(req.timeout_connect, 5u);
  EXPECT_EQ(req.timeout, 30u);
  EXPECT_EQ(req.headers, (std::vector<t::KeyValue>{{"Accept", "application/json"},
                                                   {"Authorization", "Basic $CLIENT_BASIC"}}));
  EXPECT_EQ(req.query_params, (std::vector<t::KeyValue>{{"audience", "invoices"}}));
  ASSERT_TRUE(req.body_template);
  EXPECT_EQ(req.body_template->kind, HttpBodyTemplate::Kind::Json);
  EXPECT_EQ(json::to_compact_json(req.body_template->json, json::NumberForm::standard),
            R"({"grant_type":"client_credentials","scope":["invoices.read","invoices.write"]})");
  ASSERT_TRUE(req.http_inject_filters);
  EXPECT_EQ(
      req.http_inject_filters->header_filters,
      (std::vector<t::HeaderFilter>{{"x-api-key", "$GATEWAY_KEY", t::InjectAction::Replace}}));
  ASSERT_EQ(cred->response_query.size(), 2u);
  const auto& q0 = cred->response_query[0];
  EXPECT_EQ(q0.field_template, "$ACCESS_TOKEN");
  EXPECT_EQ(q0.value_collect, (t::HttpCollectRequest{t::BodyAsJson{path("access_token")}, {}}));
  EXPECT_EQ(q0.cache_with,
            (t::ResponseQueryCache{t::HttpCollectRequest{t::BodyAsJson{path("expires_in")}, {}}}));
  const auto& q1 = cred->response_query[1];
  EXPECT_EQ(q1.field_template, "$TOKEN_OWNER");
  EXPECT_EQ(q1.value_collect, (t::HttpCollectRequest{t::HeaderAsText{"x-token-info"},
                                                     {t::IdentityAsJson{path("owner.id")}}}));
  EXPECT_EQ(q1.cache_with, t::ResponseQueryCache{uint64_t{900}});

  EXPECT_EQ((*d.edge_functions)[1].function,
            (decltype((*d.edge_functions)[1].function){EncodeFunction{
                t::Encoding::Base64, "$CLIENT_ID:$CLIENT_SECRET", "$CLIENT_BASIC", 3600}}));
  EXPECT_EQ((*d.edge_functions)[2].function,
            (decltype((*d.edge_functions)[2].function){EncodeFunction{
                t::Encoding::Base64, "$SERVICE_ACCOUNT", "$SERVICE_ACCOUNT_B64", 600}}));

  ASSERT_TRUE(d.authorization_chain);
  ASSERT_EQ(d.authorization_chain->size(), 2u);
  EXPECT_EQ((*d.authorization_chain)[0].text(), "0f8fad5b-d9cb-469f-a165-70867728950e");
  EXPECT_EQ((*d.authorization_chain)[1].text(), "7c9e6679-7425-40de-944b-e07fc1f90ae7");
}

TEST(FullDirective, ArrayFormReadsLikeTheObject) {
  // The same collect list element written as an object and as the list of its members.
  auto a = read(with_workload(
      R"({"action":"forward","collect":[{"type":"http.body","format":"json","path":"a.b"}]})"));
  auto b =
      read(with_workload(R"([null,null,null,null,"forward",null,[["http.body","json","a.b"]]])"));
  EXPECT_EQ(a, b);
}

TEST(Directive, TargetAccessors) {
  struct Case {
    std::string endpoint;
    std::optional<std::string> host, address;
  } cases[] = {
      {R"(,"serviceEndpoint":{"transportProtocol":"TCP","host":"db.internal","port":5432})",
       "db.internal", "db.internal:5432"},
      {R"(,"serviceEndpoint":{"transportProtocol":"TCP","host":"::1","port":443})", "::1",
       "::1:443"},
      {"", std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    auto d = read(with_workload(R"({"action":"forward")" + c.endpoint + "}"));
    EXPECT_EQ(d.target_host(), c.host) << c.endpoint;
    EXPECT_EQ(d.target_address(), c.address) << c.endpoint;
  }
}

TEST(Directive, HttpInjectFiltersAreAnIndependentCopy) {
  struct Case {
    std::string inject;
    bool http;
  } cases[] = {
      {R"({"http":{"headers":[{"h":"$V","action":"replace"}]}})", true},
      {R"({"snowflake":{"headers":[{"h":"$V","action":"replace"}]}})", true},
      {R"({"postgres":{"password":"p"}})", false},
      {R"({"oracleDatabase":{"username":"u","password":"p"}})", false},
  };
  for (const auto& c : cases) {
    auto d = read(with_workload(R"({"action":"forward","filters":{"inject":)" + c.inject + "}}"));
    auto copy = d.http_inject_filters();
    ASSERT_EQ(copy.has_value(), c.http) << c.inject;
    if (!copy) continue;
    copy->header_filters[0].field_value = "changed";
    EXPECT_EQ(d.http_inject_filters()->header_filters[0].field_value, "$V");
  }
  EXPECT_FALSE(read(kMinimal).http_inject_filters());
}

struct Credential {
  std::string name;
  std::optional<std::string> value;
};

TEST(CrowdstrikeAidr, ResolvesItsToken) {
  AgentProxyDirectiveFiltersGuardCrowdstrikeAidr aidr;
  aidr.token = t::ResolvableValue::from("$AIDR");
  EXPECT_EQ(aidr.variables(), std::vector<std::string>{"AIDR"});

  // No entry of that name (letter case counts): stays unresolved, succeeds.
  std::vector<Credential> other{{"aidr", "x"}, {"OTHER", "y"}};
  EXPECT_TRUE(aidr.resolve(other));
  EXPECT_FALSE(aidr.token.is_resolved());

  std::vector<Credential> empty{{"AIDR", std::nullopt}};
  auto failed = aidr.resolve(empty);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "Kestro Cloud did not return a value for AIDR variable");
  EXPECT_FALSE(aidr.token.is_resolved());

  std::vector<Credential> found{{"X", "1"}, {"AIDR", "secret-token"}, {"AIDR", "second"}};
  ASSERT_TRUE(aidr.resolve(found));
  EXPECT_TRUE(aidr.token.is_resolved());
  EXPECT_EQ(std::move(aidr.token).into_resolved(), "secret-token");
  EXPECT_EQ(found.size(), 3u);

  AgentProxyDirectiveFiltersGuardCrowdstrikeAidr resolved;
  resolved.token = t::ResolvableValue::from("literal");
  EXPECT_TRUE(resolved.variables().empty());
  EXPECT_TRUE(resolved.resolve(empty));
  EXPECT_EQ(resolved.token, t::ResolvableValue::from("literal"));
}

TEST(TextForms, EdgeFunctionsAndCollectRequests) {
  auto d = read(read_fixture("full_directive.json"));
  const auto& e = *d.edge_functions;
  EXPECT_EQ(e[0].text(), "credential function to auth-service.internal:8443");
  // An input that is more than one template variable may hold credentials once resolved.
  EXPECT_EQ(e[1].text(),
            "encode function to encode <redacted> as Base64, cache as $CLIENT_BASIC for 3600s");
  EXPECT_EQ(e[2].text(),
            "encode function to encode $SERVICE_ACCOUNT as Base64, cache as $SERVICE_ACCOUNT_B64 "
            "for 600s");

  const auto& c = *d.server_workload.collect;
  EXPECT_EQ(c[3].text(), "K8s request for billing-config.region.primary");
  EXPECT_EQ(c[4].text(), "sha256");
  EXPECT_EQ(d.agent->collect_requests[0].text(), "PKCS #10 CSR collect request with format=Pem");
  EXPECT_EQ(c[1].text(), "NonIdentity(\n    HeaderAsText(\n        \"x-request-id\",\n    ),\n)");
  CollectRequest env{EnvCollectRequest{"HOME"}};
  EXPECT_EQ(env.text(), "Env request for HOME");
  CollectRequest other{*json::parse_json_value(R"({"b":[1,2.50,1e20],"a":null})")};
  EXPECT_EQ(other.text(), R"(Unsupported request {"a":null,"b":[1,2.5,1e+20]})");
  EXPECT_EQ(ConfigMapPath::parse("a.b.c")->text(), "a.b.c");
}

TEST(Diagnostics, NeverShowCredentials) {
  // Literal credentials everywhere a directive can carry them.
  std::string text = with_workload(R"({"action":"forward","filters":{"inject":{"http":{
      "headers":[{"Authorization":"Bearer SECRET-1","action":"replace"}],
      "queryParameters":[{"key":"SECRET-2","action":"replace"}],
      "body":[{"value":"SECRET-3","action":"replace","path":"a"}],
      "signature":{"aws":["4","s3","r","SECRET-4","SECRET-5","SECRET-6"]}}},
      "guard":{"crowdstrikeAidr":{"baseUrl":"https://svc:SECRET-13@aidr.example/v1","token":"SECRET-7","failOpen":true,"timeoutMs":1,"maxRetries":1}}}})");
  text.insert(text.size() - 1, R"(,"edgeFunctions":[
      {"type":"credential","data":{"httpRequest":{"method":"GET","host":"h","port":1,"tls":true,
        "path":"/token?client_secret=SECRET-14&scope=a",
        "timeoutConnect":1,"timeout":1,"headers":[{"Authorization":"SECRET-8"}],
        "queryParams":[{"k":"SECRET-9"}],"template":{"type":"text","data":"SECRET-10"}},
       "responseQuery":[]}},
      {"type":"credential","data":{"httpRequest":{"method":"GET","host":"h","port":1,"tls":true,
        "timeoutConnect":1,"timeout":1,"headers":[],"template":{"type":"json","data":{"p":"SECRET-11"}}},
       "responseQuery":[]}},
      {"type":"encode","encodeArgs":{"encoding":"base64","input":"user:SECRET-12","fieldTemplate":"$B","cacheDuration":1}}])");
  auto d = read(text);
  std::string shown = diagnostic_text(d);
  EXPECT_EQ(shown.find("SECRET"), std::string::npos) << shown;
  EXPECT_NE(shown.find(R"(KeyValue { key: "Authorization", value: "<redacted>" })"),
            std::string::npos);
  EXPECT_NE(shown.find(R"(base_url: "https://<redacted>@aidr.example/v1")"), std::string::npos)
      << shown;
  EXPECT_NE(shown.find(R"(path: Some("/token?<redacted>"))"), std::string::npos) << shown;

  auto pw = read(with_workload(
      R"({"action":"forward","filters":{"inject":{"redis":{"username":"u","password":"$PASS"}}}})"));
  EXPECT_NE(diagnostic_text(pw).find(R"(username: Some("u"), password: <redacted> })"),
            std::string::npos);
  auto empty =
      read(with_workload(R"({"action":"forward","filters":{"inject":{"redis":{"password":""}}}})"));
  EXPECT_NE(diagnostic_text(empty).find("password:  })"), std::string::npos);
  EXPECT_NE(diagnostic_text(read(kMinimal)).find("service_endpoint: None"), std::string::npos);
}

TEST(DirectiveError, WrapsTheReadingErrorText) {
  auto r = parse_directive_json("{}");
  ASSERT_FALSE(r);
  Error e = directive_error(r.error());
  EXPECT_TRUE(e.is(DirectiveError::Json));
  EXPECT_EQ(format_error_chain(e), "missing field `version` at line 1 column 2");
}

}  // namespace
}  // namespace kestro::directive
