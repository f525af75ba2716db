// Golden texts of every payload writer, byte for byte: the credentials request and its
// collected items, the access event and its batch, the event values and the agent assessment.
#include <gtest/gtest.h>

#include <functional>
#include <set>

#include "assessment/model.hpp"
#include "controlplane/payload/payload_credentials.hpp"
#include "controlplane/payload/payload_events.hpp"
#include "controlplane/payload/payload_tokens.hpp"
#include "directive/request.hpp"
#include "json/value.hpp"
#include "json/writer.hpp"
#include "testing/fake_clocks.hpp"

namespace kestro::controlplane {
namespace {

using boost::asio::ip::make_address;
using boost::asio::ip::tcp;

types::HttpPath path(std::string_view text) {
  return *types::HttpPath::try_from(std::string(text));
}
types::Uuid uuid(std::string_view text) { return *types::parse_uuid(text); }

directive::CollectResponse http_item(types::CollectLocation where, std::string_view p,
                                     std::optional<std::string> value) {
  return {types::CollectedHttpData{where, path(p), std::move(value)}};
}

TEST(CredentialsRequest, GoldenTexts) {
  struct Case {
    std::string name;
    std::vector<std::string> names;
    std::vector<directive::CollectResponse> collected;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"names keep their order, no collection member without collected data",
       {"b", "a"},
       {},
       R"({"credentials":["b","a"],"directiveId":"d-1","version":"1.0.0"})"},
      {"a header datum without value: collection first, its keys path, type, value",
       {"API_KEY"},
       {http_item(types::CollectLocation::Header, "x.y", std::nullopt)},
       R"({"collection":[{"path":"x.y","type":"http.header","value":null}],)"
       R"("credentials":["API_KEY"],"directiveId":"d-1","version":"1.0.0"})"},
      {"items in the given order, every location, a signing request",
       {"A", "B"},
       {http_item(types::CollectLocation::Body, "user.id", "42"),
        {directive::CsrCollectResponse{"-----BEGIN CERTIFICATE REQUEST-----\nMIIB\n"}},
        http_item(types::CollectLocation::Identity, "sub", "u\"1")},
       R"({"collection":[{"path":"user.id","type":"http.body","value":"42"},)"
       R"({"type":"pkcs10","value":"-----BEGIN CERTIFICATE REQUEST-----\nMIIB\n"},)"
       R"({"path":"sub","type":"http.identity","value":"u\"1"}],)"
       R"("credentials":["A","B"],"directiveId":"d-1","version":"1.0.0"})"},
      {"texts escaped, ill-formed UTF-8 written as U+FFFD",
       {"N\x01", "\xFF"},
       {},
       "{\"credentials\":[\"N\\u0001\",\"\xEF\xBF\xBD\"],\"directiveId\":\"d-1\",\"version\":"
       "\"1.0.0\"}"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(build_credentials_request("d-1", c.names, c.collected), c.expected) << c.name;
  }
}

TEST(CredentialsRequest, CollectedItemsAreJsonObjectsInKeyOrder) {
  json::JsonValue header = serialize(
      types::CollectedHttpData{types::CollectLocation::Header, path("x.y"), std::nullopt});
  EXPECT_EQ(json::to_compact_json(header, json::NumberForm::standard),
            R"({"path":"x.y","type":"http.header","value":null})");
  ASSERT_NE(header.as_object(), nullptr);
  EXPECT_EQ(header.as_object()->size(), 3u);
  EXPECT_EQ(json::to_compact_json(serialize(directive::CsrCollectResponse{"pem"}),
                                  json::NumberForm::standard),
            R"({"type":"pkcs10","value":"pem"})");
}

// --- Event values ----------------------------------------------------------------------------

TEST(EventValues, EncodersAndNames) {
  EXPECT_EQ(json::to_compact_json(serialize(EventSeverity::Info), json::NumberForm::standard),
            R"("Info")");
  EXPECT_EQ(json::to_compact_json(serialize(EventSeverity::Warning), json::NumberForm::standard),
            R"("Warning")");
  EXPECT_EQ(json::to_compact_json(serialize(EventSeverity::Error), json::NumberForm::standard),
            R"("Error")");
  EXPECT_EQ(
      json::to_compact_json(serialize(EventOutcomeResult::Passthrough), json::NumberForm::standard),
      R"("Passthrough")");
  EXPECT_EQ(
      json::to_compact_json(serialize(EventOutcomeResult::Modified), json::NumberForm::standard),
      R"("Modified")");
  EXPECT_EQ(json::to_compact_json(serialize(EventOutcomeResult::Error), json::NumberForm::standard),
            R"("Error")");
  EXPECT_EQ(json::to_compact_json(serialize(EventWorkload{"w-1", std::nullopt}),
                                  json::NumberForm::standard),
            R"({"id":"w-1","name":null})");
  EXPECT_EQ(json::to_compact_json(serialize(EventWorkload{}), json::NumberForm::standard),
            R"({"id":null,"name":null})");
  EXPECT_EQ(json::to_compact_json(serialize(EventWorkload{std::nullopt, "n"}),
                                  json::NumberForm::standard),
            R"({"id":null,"name":"n"})");
}

TEST(EventValues, TimestampTruncatesToMillisecondsInUtc) {
  using namespace std::chrono;
  const SystemTime base = sys_days{2026y / March / 1} + 9h + 5min + 3s;
  struct Case {
    SystemTime time;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {base + 4ms, "2026-03-01T09:05:03.004Z"},
      {base + 999900us, "2026-03-01T09:05:03.999Z"},
      {base + 789900us, "2026-03-01T09:05:03.789Z"},
      {base, "2026-03-01T09:05:03.000Z"},
      {base + 999999999ns, "2026-03-01T09:05:03.999Z"},
      {sys_days{1999y / December / 31} + 23h + 59min + 59s + 1ms, "1999-12-31T23:59:59.001Z"},
      {sys_days{1970y / January / 1} - 1ms, "1969-12-31T23:59:59.999Z"},
      {sys_days{2024y / February / 29}, "2024-02-29T00:00:00.000Z"},
  };
  for (const Case& c : cases) {
    std::string text = rfc3339_timestamp(c.time);
    EXPECT_EQ(text, c.expected);
    EXPECT_EQ(text.size(), 24u);
  }
  auto clocks = std::make_shared<kestro::testing::FakeClocks>();
  clocks->set_wall(base + 4ms);
  EXPECT_EQ(rfc3339_timestamp_now(*clocks), "2026-03-01T09:05:03.004Z");
}

TEST(EventValues, IdentifiersAreRandomVersion4Uuids) {
  std::set<std::string> seen;
  for (int i = 0; i < 200; ++i) {
    std::string id = new_uuid_string();
    ASSERT_EQ(id.size(), 36u);
    for (size_t at : {8u, 13u, 18u, 23u}) EXPECT_EQ(id[at], '-') << id;
    EXPECT_EQ(id[14], '4') << id;
    EXPECT_NE(std::string_view("89ab").find(id[19]), std::string_view::npos) << id;
    for (char c : id) EXPECT_TRUE(c == '-' || (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'));
    seen.insert(id);
  }
  EXPECT_EQ(seen.size(), 200u);
}

TEST(EventValues, WorkloadSummariesOfTheDirective) {
  directive::AgentProxyDirective d;
  d.server_workload.id = "srv";
  d.server_workload.name = "db";
  d.server_workload.event_type_prefix = "pg";
  EXPECT_EQ(event_client_workload(nullptr), std::nullopt);
  EXPECT_EQ(event_server_workload(nullptr), std::nullopt);
  EXPECT_EQ(event_client_workload(&d), std::nullopt);
  EXPECT_EQ(event_server_workload(&d), (EventWorkload{"srv", "db"}));
  d.client_workload.emplace();
  d.client_workload->id = "cli";
  d.client_workload->tls = true;
  EXPECT_EQ(event_client_workload(&d), (EventWorkload{"cli", std::nullopt}));
  d.server_workload = {};
  EXPECT_EQ(event_server_workload(&d), (EventWorkload{}));
}

// --- Access events ---------------------------------------------------------------------------

AccessEvent minimal_event() {
  AccessEvent e;
  e.timestamp = "2026-03-01T09:05:03.004Z";
  e.event_type = "tcp.open";
  e.connection_id = "c0ffee00-0000-4000-8000-000000000001";
  e.event_id = "e0000000-0000-4000-8000-000000000002";
  e.client_address = tcp::endpoint(make_address("127.0.0.1"), 50000);
  e.proxy_port = 8000;
  return e;
}

AccessEvent full_event() {
  AccessEvent e = minimal_event();
  e.event_type = "http.request";
  e.policy_id = "p-1";
  e.severity = EventSeverity::Warning;
  e.identified_protocol = "postgres";
  e.resource_set_id = "rs-1";
  e.correlation_id = uuid("00000000-0000-0000-0000-000000000001");
  e.client_workload = EventWorkload{"cw", std::nullopt};
  e.server_workload = EventWorkload{std::nullopt, "db"};
  e.client_address = tcp::endpoint(make_address("2001:db8:0:0:0:0:0:1"), 51000);
  e.server_host = "db.internal";
  e.server_address = tcp::endpoint(make_address("::ffff:10.0.0.5"), 5432);
  e.outcome_result = EventOutcomeResult::Modified;
  e.outcome_reason = "injected";
  e.authorization_chain = {{uuid("67E55044-10B1-426F-9247-BB680E5FE0C8")}};
  return e;
}

const std::string kMinimalMeta =
    R"("meta":{"action":"forward","connectionId":"c0ffee00-0000-4000-8000-000000000001",)"
    R"("eventId":"e0000000-0000-4000-8000-000000000002","eventType":"tcp.open","policyId":null,)"
    R"("severity":"Info","timestamp":"2026-03-01T09:05:03.004Z"})";
const std::string kMinimalNetwork =
    R"("network":{"clientWorkloadIP":"127.0.0.1","clientWorkloadPort":50000,"proxyPort":8000,)"
    R"("serverWorkloadHost":null,"serverWorkloadIP":null,"serverWorkloadPort":null,)"
    R"("transportProtocol":"TCP"})";
const std::string kMinimalOutcome = R"("outcome":{"result":"Passthrough"})";
const std::string kMinimalWorkload = R"("workload":{"client":null,"server":null})";
const std::string kMinimalEvent = "{" + kMinimalMeta + "," + kMinimalNetwork + "," +
                                  kMinimalOutcome + R"(,"version":"1.0.0",)" + kMinimalWorkload +
                                  "}";

// The event as its rules build it: a JSON value whose objects are sorted maps.
json::JsonValue reference_event(const AccessEvent& e) {
  using json::JsonObject;
  using json::JsonValue;
  auto text = [](const std::optional<std::string>& v) { return v ? JsonValue(*v) : JsonValue(); };
  auto ip = [](const tcp::endpoint& p) {
    std::string out;
    directive::append_ip_address(p.address(), out);
    return out;
  };
  JsonObject meta{{"timestamp", e.timestamp},         {"eventType", e.event_type},
                  {"connectionId", e.connection_id},  {"eventId", e.event_id},
                  {"policyId", text(e.policy_id)},    {"action", "forward"},
                  {"severity", serialize(e.severity)}};
  auto workload = [](const std::optional<EventWorkload>& w) {
    return w ? serialize(*w) : JsonValue();
  };
  JsonObject network{
      {"clientWorkloadIP", ip(e.client_address)},
      {"clientWorkloadPort", uint64_t{e.client_address.port()}},
      {"transportProtocol", "TCP"},
      {"serverWorkloadHost", text(e.server_host)},
      {"serverWorkloadIP", e.server_address ? JsonValue(ip(*e.server_address)) : JsonValue()},
      {"serverWorkloadPort",
       e.server_address ? JsonValue(uint64_t{e.server_address->port()}) : JsonValue()},
      {"proxyPort", uint64_t{e.proxy_port}}};
  JsonObject outcome{{"result", serialize(e.outcome_result)}};
  if (e.identified_protocol) meta.emplace("identifiedProtocol", *e.identified_protocol);
  if (e.outcome_reason) outcome.emplace("reason", *e.outcome_reason);
  if (e.resource_set_id) meta.emplace("resourceSetId", *e.resource_set_id);
  if (e.correlation_id) meta.emplace("correlationId", e.correlation_id->text());
  JsonObject top{{"version", "1.0.0"},
                 {"meta", std::move(meta)},
                 {"workload", JsonObject{{"client", workload(e.client_workload)},
                                         {"server", workload(e.server_workload)}}},
                 {"network", std::move(network)},
                 {"outcome", std::move(outcome)}};
  if (e.authorization_chain) {
    json::JsonArray chain;
    for (const auto& id : *e.authorization_chain) chain.emplace_back(id.text());
    top.emplace("authorizationChain", std::move(chain));
  }
  for (const JsonValue& context : e.contexts)
    if (const JsonObject* object = context.as_object())
      for (const auto& [k, v] : *object) top.insert_or_assign(k, v);
  return top;
}

json::JsonValue parse(std::string_view text) { return *json::parse_json_value(text); }

TEST(AccessEventJson, GoldenTexts) {
  struct Case {
    std::string name;
    std::function<AccessEvent()> event;
    std::string expected;
  };
  const std::string chain = R"("authorizationChain":["67e55044-10b1-426f-9247-bb680e5fe0c8"])";
  const std::string full_rest =
      R"("meta":{"action":"forward","connectionId":"c0ffee00-0000-4000-8000-000000000001",)"
      R"("correlationId":"00000000-0000-0000-0000-000000000001",)"
      R"("eventId":"e0000000-0000-4000-8000-000000000002","eventType":"http.request",)"
      R"("identifiedProtocol":"postgres","policyId":"p-1","resourceSetId":"rs-1",)"
      R"("severity":"Warning","timestamp":"2026-03-01T09:05:03.004Z"},)"
      R"("network":{"clientWorkloadIP":"2001:db8::1","clientWorkloadPort":51000,)"
      R"("proxyPort":8000,"serverWorkloadHost":"db.internal","serverWorkloadIP":"::ffff:10.0.0.5",)"
      R"("serverWorkloadPort":5432,"transportProtocol":"TCP"},)"
      R"("outcome":{"reason":"injected","result":"Modified"},"version":"1.0.0",)"
      R"("workload":{"client":{"id":"cw","name":null},"server":{"id":null,"name":"db"}}})";
  const std::vector<Case> cases = {
      {"pass-through without directive, server address or optional values", minimal_event,
       kMinimalEvent},
      {"every optional value present", full_event, "{" + chain + "," + full_rest},
      {"empty authorization chain is an empty array",
       [] {
         AccessEvent e = minimal_event();
         e.authorization_chain.emplace();
         return e;
       },
       R"({"authorizationChain":[],)" + kMinimalEvent.substr(1)},
      {"error outcome, error severity, IPv6 with a zero run, ::1.2.3.4 as hex",
       [] {
         AccessEvent e = minimal_event();
         e.severity = EventSeverity::Error;
         e.outcome_result = EventOutcomeResult::Error;
         e.client_address = tcp::endpoint(make_address("fe80:0:0:0:abcd:0:0:1"), 1);
         e.server_address = tcp::endpoint(make_address("::1.2.3.4"), 443);
         return e;
       },
       R"({"meta":{"action":"forward","connectionId":"c0ffee00-0000-4000-8000-000000000001",)"
       R"("eventId":"e0000000-0000-4000-8000-000000000002","eventType":"tcp.open",)"
       R"("policyId":null,"severity":"Error","timestamp":"2026-03-01T09:05:03.004Z"},)"
       R"("network":{"clientWorkloadIP":"fe80::abcd:0:0:1","clientWorkloadPort":1,)"
       R"("proxyPort":8000,"serverWorkloadHost":null,"serverWorkloadIP":"::102:304",)"
       R"("serverWorkloadPort":443,"transportProtocol":"TCP"},"outcome":{"result":"Error"},)"
       R"("version":"1.0.0",)" +
           kMinimalWorkload + "}"},
      {"contexts: merged at their sorted places, over fixed members, later over earlier, "
       "non-objects dropped",
       [] {
         AccessEvent e = minimal_event();
         e.contexts = {parse(R"({"application":{"http":{"method":"GET"}},"version":"2.0"})"),
                       parse(R"("ignored")"), parse("[1,2]"), parse("7"),
                       parse(R"({"application":{"later":true},"zz":1,"Alpha":null,"meta":{}})")};
         return e;
       },
       R"({"Alpha":null,"application":{"later":true},"meta":{},)" + kMinimalNetwork + "," +
           kMinimalOutcome + R"(,"version":"2.0",)" + kMinimalWorkload + R"(,"zz":1})"},
      {"a context key before every fixed key, and one replacing the chain",
       [] {
         AccessEvent e = full_event();
         e.contexts = {parse(R"({"authorizationChain":"x","a":[{"b":2.50,"a":1}]})")};
         return e;
       },
       R"({"a":[{"a":1,"b":2.5}],"authorizationChain":"x",)" + full_rest},
      {"texts are escaped",
       [] {
         AccessEvent e = minimal_event();
         e.event_type = "tcp.\"open\"\n";
         e.outcome_reason = "bad\x01\xFF";
         return e;
       },
       R"({"meta":{"action":"forward","connectionId":"c0ffee00-0000-4000-8000-000000000001",)"
       R"("eventId":"e0000000-0000-4000-8000-000000000002","eventType":"tcp.\"open\"\n",)"
       R"("policyId":null,"severity":"Info","timestamp":"2026-03-01T09:05:03.004Z"},)" +
           kMinimalNetwork +
           R"(,"outcome":{"reason":"bad\u0001)"
           "\xEF\xBF\xBD"
           R"(",)"
           R"("result":"Passthrough"},"version":"1.0.0",)" +
           kMinimalWorkload + "}"},
  };
  for (const Case& c : cases) {
    AccessEvent e = c.event();
    std::string text = serialize_event(e).text;
    EXPECT_EQ(text, c.expected) << c.name;
    // The same text as the sorted JSON value that the rules describe.
    EXPECT_EQ(text, json::to_compact_json(reference_event(e), json::NumberForm::standard))
        << c.name;
  }
}

TEST(AccessEventJson, FullEventHasTenMetaAndTwoOutcomeMembers) {
  json::JsonValue v = parse(serialize_event(full_event()).text);
  EXPECT_EQ(v.pointer("/meta")->as_object()->size(), 10u);
  EXPECT_EQ(v.pointer("/outcome")->as_object()->size(), 2u);
  EXPECT_EQ(v.pointer("/network")->as_object()->size(), 7u);
}

TEST(AccessEventJson, BatchText) {
  EXPECT_EQ(events_batch_text({}).text, R"({"count":0,"events":[]})");
  std::vector<EventJson> events = {serialize_event(minimal_event()), serialize_event(full_event())};
  EXPECT_EQ(events_batch_text(events).text,
            R"({"count":2,"events":[)" + events[0].text + "," + events[1].text + "]}");
  std::vector<EventJson> fifty(50, events[0]);
  json::JsonValue batch = parse(events_batch_text(fifty).text);
  EXPECT_EQ(*batch.pointer("/count")->as_number()->as_u64(), 50u);
  EXPECT_EQ(batch.pointer("/events")->as_array()->size(), 50u);
}

// --- The agent assessment text -----------------------------------------------------------------

TEST(AgentAssessmentText, FullyGatheredAgent) {
  assessment::AgentAssessment a;
  a.aws = assessment::AwsAssessment{
      assessment::AwsEc2Metadata{"{\"region\":\"eu-west-1\"}", "c2ln"},
      assessment::AwsEcsMetadata{"cm", "tm"}, assessment::AwsLambdaInfo{"arn:aws:lambda:x"},
      assessment::StsGetCallerIdentityRequestParameters{
          {{"x-amz-date", "20260301T090503Z"}, {"Authorization", "AWS4 sig"}}, "eu-west-1"}};
  a.azure = assessment::AzureAttestedDocument{{{"pkcs7", "MIIB"}, "1234567890"}};
  a.k8s = parse(R"({"namespace":"ns","pod":{"name":"p"}})");
  a.os.environment = {{"KESTRO_RESOURCE_SET_ID", "rs-1"}, {"CLIENT_WORKLOAD_ID", "cw-1"}};
  a.kestro_tavel.kerberos = assessment::KerberosAssessment{"kdoc", "ksig"};
  a.kestro_tavel.net_identity =
      assessment::AttestedNetIdentityDocument{"ndoc", "nsig", "ES256", "01", std::nullopt};
  a.github = assessment::OidcTokenWorkloadAssessment{"gh.token.x", "iss", "aud", "sub"};
  a.gitlab = assessment::OidcTokenWorkloadAssessment{"gl.token.x", {}, {}, {}};
  a.gcp = assessment::OidcTokenWorkloadAssessment{"gcp.token.x", {}, {}, {}};
  a.terraform = assessment::OidcTokenWorkloadAssessment{"tf.token.x", {}, {}, {}};
  a.oidc = assessment::OidcTokenWorkloadAssessment{"oidc.token.x", {}, {}, {}};
  a.authorization_chain = {{uuid("67e55044-10b1-426f-9247-bb680e5fe0c8")}};
  const std::string expected =
      R"({"agent_proxy_version":"1.35.6259",)"
      R"("aws":{"instanceIdentityDocument":"{\"region\":\"eu-west-1\"}",)"
      R"("instanceIdentityDocumentSignature":"c2ln","ecs":{"containerMetadata":"cm",)"
      R"("taskMetadata":"tm"},"lambda":{"arn":"arn:aws:lambda:x"},)"
      R"("stsGetCallerIdentity":{"headers":{"Authorization":"AWS4 sig",)"
      R"("x-amz-date":"20260301T090503Z"},"region":"eu-west-1"}},)"
      R"("azure":{"attested_document":{"encoding":"pkcs7","signature":"MIIB",)"
      R"("nonce":"1234567890"}},"k8s":{"namespace":"ns","pod":{"name":"p"}},)"
      R"("os":{"environment":{"CLIENT_WORKLOAD_ID":"cw-1","KESTRO_RESOURCE_SET_ID":"rs-1"}},)"
      R"("kestroTavel":{"kerberos":{"document":"kdoc","signature":"ksig"},)"
      R"("netIdentity":{"document":"ndoc","signature":"nsig","signatureAlg":"ES256",)"
      R"("certSerial":"01","certFingerprint":null}},)"
      R"("github":{"identityToken":"gh.token.x"},"gitlab":{"identityToken":"gl.token.x"},)"
      R"("gcp":{"identityToken":"gcp.token.x"},"terraform":{"identityToken":"tf.token.x"},)"
      R"("oidc":{"identityToken":"oidc.token.x"},"version":"1.0.0",)"
      R"("authorizationChain":["67e55044-10b1-426f-9247-bb680e5fe0c8"]})";
  std::string buffer;
  a.serialize(buffer);
  EXPECT_EQ(buffer, expected);
  // The report's own text is the same writer.
  assessment::Assessments pair;
  pair.agent_assessment = a;
  EXPECT_EQ(assessment::AgentAssessment::to_json_string(pair), expected);
}

TEST(AgentAssessmentText, AwsPartWithOnlyStsOrNothing) {
  assessment::AgentAssessment a;
  a.aws = assessment::AwsAssessment{};
  std::string empty;
  a.serialize(empty);
  EXPECT_NE(empty.find(R"("aws":{},)"), std::string::npos) << empty;
  a.aws->sts_get_caller_identity = assessment::StsGetCallerIdentityRequestParameters{{}, "r"};
  std::string sts;
  a.serialize(sts);
  EXPECT_NE(sts.find(R"("aws":{"stsGetCallerIdentity":{"headers":{},"region":"r"}},)"),
            std::string::npos)
      << sts;
}

// --- Token-file schema ---------------------------------------------------------------------------

TEST(TokenFileSchema, DescribesTheEntry) {
  EXPECT_EQ(
      json::to_compact_json(file_cloud_access_token_schema(), json::NumberForm::standard),
      R"({"properties":{"accessToken":{"pattern":"^[A-Za-z0-9_-]+\\.[A-Za-z0-9_-]+\\.[A-Za-z0-9_-]*$",)"
      R"("type":"string"},"expiresIn":{"format":"int64","type":"integer"},)"
      R"("tokenType":{"const":"Bearer","description":"Must equal [`EXPECTED_TOKEN_TYPE`]; any )"
      R"(other value is rejected by\n[`FileCloudAccessToken::load_all_from_file`].",)"
      R"("type":"string"},"version":{"const":1,"description":"Must equal )"
      R"([`SUPPORTED_TOKEN_FILE_VERSION`]; any other value is\nrejected by )"
      R"([`FileCloudAccessToken::load_all_from_file`].","format":"uint32","type":"integer"}},)"
      R"("required":["accessToken","expiresIn","tokenType","version"],)"
      R"("title":"FileCloudAccessToken","type":"object"})");
}

}  // namespace
}  // namespace kestro::controlplane
