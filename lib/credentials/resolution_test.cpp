#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "credentials/resolution.hpp"
#include "log_capture.hpp"
#include "test_support.hpp"

namespace kestro::credentials {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using Op = testing::FakeControlPlaneClient::Op;
using namespace test;

types::Uuid uuid(std::string_view text) { return *types::parse_uuid(text); }

struct ResolutionTest : ::testing::Test, Sources {
  directive::AgentProxyDirectiveFiltersInjectHTTP http;
  assessment::Assessments a = assessments();
  std::string directive_id = "directive-1";

  Result<AuthorizationChain> resolve(directive::AgentProxyDirectiveFiltersInjectHTTP& filters,
                                     CollectedValues collected = nullptr) {
    ResolvableFilterList list = http_inject_resolvable_filters(filters);
    return testing::run_awaitable(
        resolve_credentials(list, directive_id, request(), a, sources, collected));
  }
};

TEST_F(ResolutionTest, NoVariablesTouchesNothing) {
  http.header_filters = {header("x-fixed", "value")};
  auto result = resolve(http);
  ASSERT_TRUE(result) << result.error().message();
  EXPECT_FALSE(*result);
  EXPECT_EQ(cp->calls(Op::GetCredentials), 0u);
  EXPECT_EQ(cache_len(), 0u);
}

TEST_F(ResolutionTest, FailuresBeforeAnyControlPlaneCall) {
  struct Case {
    std::string name;
    std::vector<types::HeaderFilter> headers;
    std::vector<types::QueryParamFilter> queries;
    std::string error;
  };
  std::vector<Case> cases = {
      {"same variable in a header and a query",
       {header("authorization", "Bearer $TOKEN")},
       {query("token", "$TOKEN")},
       "Duplications are detected in variable names"},
      {"uncached edge-function variable beside an ordinary one",
       {header("x-a", "$PROXY_SESSION")},
       {query("key", "$API_KEY")},
       "Found unresolved edge function variables in filter: PROXY_SESSION"},
      {"two edge-function variables",
       {header("x-a", "$PROXY_A"), header("x-b", "$PROXY_B")},
       {},
       "Found unresolved edge function variables in filter: PROXY_A, PROXY_B"},
  };
  for (const auto& c : cases) {
    directive::AgentProxyDirectiveFiltersInjectHTTP filters;
    filters.header_filters = c.headers;
    filters.query_param_filters = c.queries;
    auto result = resolve(filters);
    ASSERT_FALSE(result) << c.name;
    EXPECT_EQ(result.error().message(), c.error) << c.name;
    EXPECT_FALSE(is_missing_workload_credential(result.error())) << c.name;
  }
  EXPECT_EQ(cp->calls(Op::GetCredentials), 0u);
}

TEST_F(ResolutionTest, AnswersAreCachedForTheirTimeToLiveOnTheWallClock) {
  cp->set_credential("TOKEN", "s3cr3t");
  cp->set_credentials_ttl(60);
  cp->set_authorization_chain(
      std::vector<types::Uuid>{uuid("11111111-2222-3333-4444-555555555555")});

  auto filters_with_token = [] {
    directive::AgentProxyDirectiveFiltersInjectHTTP f;
    f.header_filters = {header("authorization", "Bearer $TOKEN")};
    return f;
  };
  auto first = filters_with_token();
  auto result = resolve(first);
  ASSERT_TRUE(result) << result.error().message();
  EXPECT_EQ(first.header_filters[0].field_value, "Bearer s3cr3t");
  ASSERT_TRUE(*result);
  EXPECT_EQ((*result)->at(0), uuid("11111111-2222-3333-4444-555555555555"));
  ASSERT_EQ(cp->calls(Op::GetCredentials), 1u);
  auto call = cp->credentials_calls().at(0);
  EXPECT_EQ(call.directive_id, "directive-1");
  EXPECT_THAT(call.names, ElementsAre("TOKEN"));
  EXPECT_EQ(call.client_request, request().to_json());
  EXPECT_EQ(call.workload_assessment, "");
  EXPECT_EQ(call.agent_assessment, assessment::AgentAssessment::to_json_string(a));

  // Within the time to live: from the cache, with the chain stored beside the value.
  clocks->advance(Duration::from_secs(59));
  auto second = filters_with_token();
  result = resolve(second);
  ASSERT_TRUE(result);
  EXPECT_EQ(second.header_filters[0].field_value, "Bearer s3cr3t");
  ASSERT_TRUE(*result);
  EXPECT_EQ(cp->calls(Op::GetCredentials), 1u);

  // Another directive id is another key.
  directive_id = "directive-2";
  auto other = filters_with_token();
  ASSERT_TRUE(resolve(other));
  EXPECT_EQ(cp->calls(Op::GetCredentials), 2u);
  directive_id = "directive-1";

  // At the expiry instant the entry is gone.
  clocks->advance(Duration::from_secs(1));
  auto third = filters_with_token();
  ASSERT_TRUE(resolve(third));
  EXPECT_EQ(cp->calls(Op::GetCredentials), 3u);
}

TEST_F(ResolutionTest, OnlyTheMissingNamesAreRequestedAndRecordsMatchByName) {
  cp->set_credential("A", "alpha");
  cp->set_credentials_ttl(300);
  directive::AgentProxyDirectiveFiltersInjectHTTP only_a;
  only_a.header_filters = {header("x-a", "$A")};
  ASSERT_TRUE(resolve(only_a));

  // B and C come back in the reverse order of the request.
  cp->set_credentials_handler([](const testing::FakeControlPlaneClient::CredentialsCall& call) {
    controlplane::CredentialsAnswer answer;
    answer.ttl_secs = 300;
    for (auto it = call.names.rbegin(); it != call.names.rend(); ++it) {
      answer.credentials.push_back({*it, "v-" + *it, 0});
    }
    return Result<controlplane::CredentialsAnswer>(std::move(answer));
  });
  directive::AgentProxyDirectiveFiltersInjectHTTP all;
  all.header_filters = {header("x-a", "$A"), header("x-b", "$B")};
  all.query_param_filters = {query("c", "$C")};
  auto result = resolve(all);
  ASSERT_TRUE(result) << result.error().message();
  ASSERT_EQ(cp->calls(Op::GetCredentials), 2u);
  EXPECT_THAT(cp->credentials_calls().at(1).names, ElementsAre("B", "C"));
  EXPECT_EQ(all.header_filters[0].field_value, "alpha");
  EXPECT_EQ(all.header_filters[1].field_value, "v-B");
  EXPECT_EQ(all.query_param_filters[0].param_value, "v-C");
  EXPECT_EQ(cache_len(), 3u);
}

TEST_F(ResolutionTest, ACredentialWithoutValueIsAMissingWorkloadCredentialAndIsNotCached) {
  testing::LogCapture logs(log::LevelFilter::Debug, clocks);
  cp->set_credential("TOKEN", std::nullopt);
  cp->set_credentials_ttl(60);
  http.header_filters = {header("authorization", "Bearer $TOKEN")};
  auto result = resolve(http);
  ASSERT_FALSE(result);
  EXPECT_EQ(
      result.error().message(),
      "Kestro encountered an error when trying to inject HTTP credentials: Credential \"TOKEN\" "
      "not received from the backend.; missing credential variables: TOKEN");
  EXPECT_TRUE(is_missing_workload_credential(result.error()));
  ASSERT_NE(result.error().cause(), nullptr);
  EXPECT_EQ(
      result.error().cause()->message(),
      "Kestro encountered an error when trying to inject HTTP credentials: Credential \"TOKEN\" "
      "not received from the backend.");
  EXPECT_EQ(cache_len(), 0u);
  EXPECT_THAT(logs.text(), HasSubstr("Not caching credential TOKEN received without a value"));
  EXPECT_THAT(logs.text(), ::testing::Not(HasSubstr("s3cr3t")));
  // Wrapped by a caller, it is still recognised.
  EXPECT_TRUE(is_missing_workload_credential(Error::with_context("outer", result.error())));
}

TEST_F(ResolutionTest, AFilterFailingWithoutAMissingVariableGivesThePlainError) {
  cp->set_credential("TOKEN", "t");
  http.header_filters = {header("authorization", "$TOKEN")};
  http.signature = types::SignatureKind{{aws::AwsSignatureVersion::V4,
                                         {"s3"},
                                         "us-east-1",
                                         types::ResolvableValue::from("AKIDEXAMPLE"),
                                         types::ResolvableValue::from("literal-secret"),
                                         types::ResolvableValue::from("")}};
  auto result = resolve(http);
  ASSERT_FALSE(result);
  EXPECT_EQ(
      result.error().message(),
      "Kestro encountered an error when trying to inject HTTP credentials: Error resolving access "
      "key id: Tried to resolve an already resolved variable");
  EXPECT_FALSE(is_missing_workload_credential(result.error()));
}

TEST_F(ResolutionTest, ControlPlaneFailureIsWrappedAndLogged) {
  testing::LogCapture logs(log::LevelFilter::Error, clocks);
  cp->fail_next(Op::GetCredentials, controlplane::ControlPlaneClientError::broken_channel());
  http.header_filters = {header("authorization", "$TOKEN")};
  auto result = resolve(http);
  ASSERT_FALSE(result);
  const std::string text =
      "Kestro encountered an error when trying to inject HTTP credentials: No GetCommands prompt "
      "received from server. Assuming channel is broken.";
  EXPECT_EQ(result.error().message(), text);
  EXPECT_THAT(logs.lines(),
              ElementsAre(HasSubstr("ERROR kestro_credential_resolver::credentials - " + text)));
  // The client's error stays the cause, so the chain shows it.
  ASSERT_NE(result.error().cause(), nullptr);
  EXPECT_TRUE(
      result.error().cause()->is(controlplane::ControlPlaneClientError::Kind::BrokenChannel));
  EXPECT_EQ(format_error_chain(result.error()),
            text + "; No GetCommands prompt received from server. Assuming channel is broken.");
}

TEST_F(ResolutionTest, AControlPlaneFailureKeepsItsWholeChainAsTheCause) {
  cp->fail_next(Op::GetCredentials, controlplane::ControlPlaneClientError::payload_parse_failure(
                                        Error("expected value at line 1 column 1")));
  http.header_filters = {header("authorization", "$TOKEN")};
  auto result = resolve(http);
  ASSERT_FALSE(result);
  EXPECT_TRUE(result.error().is(CredentialsError::Message));
  EXPECT_EQ(format_error_chain(result.error()),
            "Kestro encountered an error when trying to inject HTTP credentials: Failed to parse "
            "JSON: expected value at line 1 column 1; Failed to parse JSON: expected value at "
            "line 1 column 1; expected value at line 1 column 1");
}

TEST_F(ResolutionTest, ATimeToLiveOfZeroIsNeverServed) {
  cp->set_credential("TOKEN", "t");
  cp->set_credentials_ttl(0);
  for (int i = 0; i < 2; ++i) {
    directive::AgentProxyDirectiveFiltersInjectHTTP f;
    f.header_filters = {header("authorization", "$TOKEN")};
    ASSERT_TRUE(resolve(f));
  }
  EXPECT_EQ(cp->calls(Op::GetCredentials), 2u);
}

TEST_F(ResolutionTest, CollectedValuesGoIntoTheRequestAndTheKey) {
  cp->set_credential("TOKEN", "t");
  cp->set_credentials_ttl(60);
  auto with = [](std::string v) {
    return std::make_shared<const std::vector<directive::CollectResponse>>(
        std::vector<directive::CollectResponse>{directive::CollectResponse{
            types::CollectedHttpData{types::CollectLocation::Header, {{"x"}}, v}}});
  };
  for (auto collected : {with("one"), with("one"), with("two")}) {
    directive::AgentProxyDirectiveFiltersInjectHTTP f;
    f.header_filters = {header("authorization", "$TOKEN")};
    ASSERT_TRUE(resolve(f, collected));
  }
  EXPECT_EQ(cp->calls(Op::GetCredentials), 2u);
  EXPECT_EQ(cp->credentials_calls().at(0).collected.size(), 1u);
}

// --- The other kinds of resolvable filter --------------------------------------------------------

TEST(ResolvableFilters, ClientTlsTokenAndUsernamePassword) {
  testing::LogCapture logs(log::LevelFilter::Info);
  directive::ClientTlsAuthentication tls{"-----$CERT_CHAIN-----"};
  auto f = client_tls_resolvable(tls);
  EXPECT_THAT(f->variables(), ElementsAre("CERT_CHAIN"));
  ASSERT_TRUE(f->resolve({}));  // not returned: success, unchanged, an info line
  EXPECT_EQ(tls.cert_chain, "-----$CERT_CHAIN-----");
  EXPECT_THAT(logs.text(),
              HasSubstr("INFO kestro_credential_resolver::credentials::tls - Kestro Cloud did "
                        "not return a certificate chain for variable resolution"));
  ASSERT_TRUE(f->resolve({{"CERT_CHAIN", "PEM", 0}}));
  EXPECT_EQ(tls.cert_chain, "PEM");  // the whole value, not only the variable's part
  directive::ClientTlsAuthentication tls2{"$CERT_CHAIN"};
  auto ok = client_tls_resolvable(tls2)->resolve({{"CERT_CHAIN", std::nullopt, 0}});
  ASSERT_FALSE(ok);
  EXPECT_EQ(ok.error().message(), "Kestro Cloud did not return a value for CERT_CHAIN variable");

  directive::AgentProxyDirectiveFiltersInjectUsernamePassword up{std::nullopt, "$PASSWORD"};
  auto upf = username_password_resolvable(up);
  EXPECT_THAT(upf->variables(), ElementsAre("PASSWORD"));
  up.username = "$USER";
  EXPECT_THAT(upf->variables(), ElementsAre("USER", "PASSWORD"));
  ASSERT_TRUE(upf->resolve({{"PASSWORD", "pw", 0}, {"USER", "u", 0}, {"OTHER", std::nullopt, 0}}));
  EXPECT_EQ(up.password, "pw");
  EXPECT_EQ(up.username, "u");

  std::string input = "$A:$B:$A";
  EXPECT_THAT(edge_function_input_resolvable(input)->variables(), ElementsAre("A", "B", "A"));
  auto in = edge_function_input_resolvable(input);
  auto bad = in->resolve({{"A", "1", 0}, {"B", std::nullopt, 0}});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "Variable B has no value in cache");
  EXPECT_EQ(input, "$A:$B:$A");  // nothing filled on an error
}

// The database protocols' inject filter: a user name and a password, each a text that may name
// one credential by its first template variable.
TEST(ResolvableFilters, UsernamePasswordVariablesAndResolution) {
  using Text = std::optional<std::string>;
  struct Case {
    std::string name;
    Text username;
    std::string password;
    std::vector<std::string> variables;
    std::vector<Credential> received;
    Text username_after;
    std::string password_after;
    std::string error;  // empty: success
  };
  const std::string not_received = R"(Credential "P" not received from the backend.)";
  std::vector<Case> cases = {
      {"a password only",
       std::nullopt,
       "$DB_PASSWORD",
       {"DB_PASSWORD"},
       {{"DB_PASSWORD", "pw", 0}},
       std::nullopt,
       "pw",
       ""},
      {"the user name's variable is listed first",
       "$DB_USER",
       "$DB_PASSWORD",
       {"DB_USER", "DB_PASSWORD"},
       {{"DB_PASSWORD", "pw", 0}, {"DB_USER", "u", 0}},
       "u",
       "pw",
       ""},
      {"text around a variable is replaced with it",
       "admin-$U.x",
       "pre:$P:post",
       {"U", "P"},
       {{"U", "u", 0}, {"P", "p", 0}},
       "u",
       "p",
       ""},
      {"no dollar-sign word: no variable, never changed",
       "admin",
       "pa$$ $ $-word",
       {},
       {{"P", "p", 0}, {"word", "w", 0}},
       "admin",
       "pa$$ $ $-word",
       ""},
      {"only the first variable of a text counts",
       std::nullopt,
       "$A-$B",
       {"A"},
       {{"B", "b", 0}},
       std::nullopt,
       "$A-$B",
       ""},
      {"a credential for neither field changes nothing",
       "$U",
       "$P",
       {"U", "P"},
       {{"OTHER", "x", 0}, {"OTHER", std::nullopt, 0}},
       "$U",
       "$P",
       ""},
      {"names compare case-sensitively",
       std::nullopt,
       "$Pw",
       {"Pw"},
       {{"PW", "x", 0}},
       std::nullopt,
       "$Pw",
       ""},
      {"a variable left without a credential is no error here",
       "$U",
       "$P",
       {"U", "P"},
       {{"P", "p", 0}},
       "$U",
       "p",
       ""},
      {"the password is tried before the user name",
       "$X",
       "$X",
       {"X", "X"},
       {{"X", "v", 0}},
       "$X",
       "v",
       ""},
      {"a value naming a variable is filled again by a later credential",
       std::nullopt,
       "$P",
       {"P"},
       {{"P", "x$Q", 0}, {"Q", "final", 0}},
       std::nullopt,
       "final",
       ""},
      {"word characters beyond ASCII belong to the name",
       "$üser_1",
       "$päss",
       {"üser_1", "päss"},
       {{"päss", "pw", 0}, {"üser_1", "u", 0}},
       "u",
       "pw",
       ""},
      {"a password credential without a value ends before the user name's",
       "$U",
       "$P",
       {"U", "P"},
       {{"P", std::nullopt, 0}, {"U", "u", 0}},
       "$U",
       "$P",
       not_received},
      {"a field replaced before the failure keeps its value",
       "$U",
       "$P",
       {"U", "P"},
       {{"U", "u", 0}, {"P", std::nullopt, 0}},
       "u",
       "$P",
       not_received},
  };
  for (const auto& c : cases) {
    directive::AgentProxyDirectiveFiltersInjectUsernamePassword up{c.username, c.password};
    auto filter = username_password_resolvable(up);
    EXPECT_EQ(filter->variables(), c.variables) << c.name;
    auto ok = filter->resolve(c.received);
    if (c.error.empty()) {
      EXPECT_TRUE(ok) << c.name << ": " << ok.error().message();
    } else {
      ASSERT_FALSE(ok) << c.name;
      EXPECT_EQ(ok.error().message(), c.error) << c.name;
    }
    EXPECT_EQ(up.username, c.username_after) << c.name;
    EXPECT_EQ(up.password, c.password_after) << c.name;
  }
}

TEST(ResolvableFilters, EdgeFunctionInputInsertsValuesAsReceived) {
  // A value that holds another variable's reference is inserted literally, not filled again:
  // otherwise a secret could leak into another's place and a few values could grow the text
  // without bound.
  std::string input = "$A-$B-$C-$A";
  ASSERT_TRUE(edge_function_input_resolvable(input)->resolve(
      {{"A", "$B$B", 0}, {"B", "$C$C", 0}, {"C", "x", 0}}));
  EXPECT_EQ(input, "$B$B-$C$C-x-$B$B");

  std::string unknown = "$A $OTHER";
  ASSERT_TRUE(edge_function_input_resolvable(unknown)->resolve({{"A", "1", 0}}));
  EXPECT_EQ(unknown, "1 $OTHER");

  std::string many(2000, ' ');
  for (size_t i = 0; i < many.size(); i += 4) many.replace(i, 3, "$V,");
  std::vector<Credential> values;
  for (int i = 0; i < 40; ++i) values.push_back({"V", std::string(16, 'v') + " $V", 0});
  ASSERT_TRUE(edge_function_input_resolvable(many)->resolve(std::move(values)));
  EXPECT_EQ(many.size(), 2000u + 500u * (19u - 2u));
}

TEST(ResolvableFilters, DirectiveListOrderAndBodyDeleteContributesNothing) {
  directive::AgentProxyDirectiveFilters filters;
  directive::AgentProxyDirectiveFiltersInjectHTTP http;
  http.header_filters = {header("a", "$H1 and $H2")};  // only the first variable counts
  http.query_param_filters = {query("q", "$Q")};
  http.body_filters = {*types::BodyFilter::create("$BODY", "a.b", types::InjectAction::Replace),
                       *types::BodyFilter::create(std::nullopt, "c", types::InjectAction::Delete)};
  filters.inject.content = http;
  filters.connect =
      directive::AgentProxyDirectiveFiltersConnect{directive::ClientTlsAuthentication{"$CHAIN"}};
  filters.guard.emplace();
  filters.guard->crowdstrike_aidr.emplace();
  filters.guard->crowdstrike_aidr->token = types::ResolvableValue::from("$AIDR");
  std::vector<std::string> names;
  for (const auto& f : directive_resolvable_filters(filters)) {
    for (auto& n : f->variables()) names.push_back(n);
  }
  EXPECT_THAT(names, ElementsAre("CHAIN", "AIDR", "H1", "Q", "BODY"));
}

// One resolution of `filters` for `d` after a run (counted in `gathered`) that gathers
// `assessments()`.
Result<ResolvedFilters> resolve_through_a_run(
    Sources& s, std::shared_ptr<const directive::AgentProxyDirective> d,
    directive::AgentProxyDirectiveFilters filters, int& gathered) {
  AssessmentGathering gather =
      [&gathered](
          const directive::AgentProxyDirective&) -> boost::asio::awaitable<SharedAssessments> {
    ++gathered;
    co_return share_assessments(assessments());
  };
  return testing::run_awaitable(gather_and_resolve_credentials(
      std::move(d), std::make_shared<directive::DirectiveRequest>(request()), s.sources, nullptr,
      std::move(filters), gather));
}

TEST(GatherAndResolve, TheDirectiveChainTravelsInTheAgentAssessment) {
  Sources s;
  s.cp->set_credential("TOKEN", "t");
  auto d = std::make_shared<directive::AgentProxyDirective>();
  d->id = "dir";
  d->authorization_chain = std::vector<types::Uuid>{uuid("00000000-0000-0000-0000-0000000000aa")};
  directive::AgentProxyDirectiveFilters filters;
  directive::AgentProxyDirectiveFiltersInjectHTTP http;
  http.header_filters = {header("authorization", "Bearer $TOKEN")};
  filters.inject.content = http;
  int gathered = 0;
  auto result = resolve_through_a_run(s, d, filters, gathered);
  ASSERT_TRUE(result) << result.error().message();
  EXPECT_EQ(gathered, 1);
  const auto& resolved =
      std::get<directive::AgentProxyDirectiveFiltersInjectHTTP>(result->filters.inject.content);
  EXPECT_EQ(resolved.header_filters[0].field_value, "Bearer t");
  EXPECT_THAT(s.cp->credentials_calls().at(0).agent_assessment,
              HasSubstr(R"("authorizationChain":["00000000-0000-0000-0000-0000000000aa"])"));
}

// The five database protocols go through credential resolution with the same filter: the
// variables of both fields are asked for with the gathered assessments and filled in.
TEST(GatherAndResolve, DatabaseProtocolsAskForTheirUserNameAndPassword) {
  using Protocol = directive::AgentProxyDirectiveFiltersInject::Protocol;
  for (Protocol protocol : {Protocol::Postgres, Protocol::Redshift, Protocol::Mysql,
                            Protocol::Redis, Protocol::OracleDatabase}) {
    SCOPED_TRACE(std::string(directive::AgentProxyDirectiveFiltersInject::variant_name(protocol)));
    Sources s;
    s.cp->set_credential("DB_USER", "app");
    s.cp->set_credential("DB_PASSWORD", "s3cr3t");
    auto d = std::make_shared<directive::AgentProxyDirective>();
    d->id = "dir";
    directive::AgentProxyDirectiveFilters filters;
    filters.inject.protocol = protocol;
    filters.inject.content =
        directive::AgentProxyDirectiveFiltersInjectUsernamePassword{"$DB_USER", "$DB_PASSWORD"};
    int gathered = 0;
    auto result = resolve_through_a_run(s, d, filters, gathered);
    ASSERT_TRUE(result) << result.error().message();
    EXPECT_EQ(gathered, 1);
    const auto& up = std::get<directive::AgentProxyDirectiveFiltersInjectUsernamePassword>(
        result->filters.inject.content);
    EXPECT_EQ(up.username, "app");
    EXPECT_EQ(up.password, "s3cr3t");
    auto calls = s.cp->credentials_calls();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_THAT(calls[0].names, ElementsAre("DB_USER", "DB_PASSWORD"));
    EXPECT_EQ(calls[0].agent_assessment,
              assessment::AgentAssessment::to_json_string(assessments()));
  }
}

}  // namespace
}  // namespace kestro::credentials
