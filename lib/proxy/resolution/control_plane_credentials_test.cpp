// Credential resolution as the proxy assembles it: `ControlPlaneCredentials` over the real
// gathering run (`GatheringRun` with a gatherer cell over a loopback metadata stub).
#include <unistd.h>

#include <functional>
#include <map>
#include <mutex>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "assessment/host_sources.hpp"
#include "control_plane/fake_client.hpp"
#include "credentials/caches.hpp"
#include "proxy/assembly.hpp"
#include "proxy/resolution/assessment_gathering.hpp"
#include "proxy/testing/directives.hpp"
#include "proxy/testing/fixed_gathering.hpp"
#include "testing/fake_clocks.hpp"
#include "testing/metadata_stub.hpp"
#include "testing/run_awaitable.hpp"

namespace kestro::proxy {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;

std::string this_hostname() {
  char name[256] = {};
  if (::gethostname(name, sizeof name - 1) != 0) return {};
  return name;
}

// A database directive's user name and password go through the run that every credential
// resolution makes: the request for both variables carries the run's assessments (this machine's
// host name, the directive's authorization chain), and the second resolution finds both in the
// credentials cache, because the second run gathers the same assessments.
TEST(ControlPlaneCredentials, DatabaseUserNameAndPasswordThroughTheGatheringRun) {
  auto stub = kestro::testing::MetadataStub::start();  // every probe answered 404: no cloud
  auto clocks = std::make_shared<kestro::testing::FakeClocks>();
  auto client = assessment::MetadataClient::create(clocks);
  assessment::MetadataEndpoints endpoints{stub->host(), stub->host()};
  auto environment = std::make_shared<cli::MapEnvironment>();
  assessment::AssessmentGathererCell cell(
      [&](const assessment::AssessmentGatheringParameters& parameters) {
        return assessment::create_assessment_gatherer(parameters, endpoints, client, environment);
      });
  auto run = std::make_shared<GatheringRun>(cell, assessment::AssessmentCache::create(clocks),
                                            environment);
  assessment::AssessmentGatheringParameters parameters;
  parameters.hostname_gatherer = std::make_shared<assessment::HostnameGatherer>();

  auto cp = std::make_shared<kestro::testing::FakeControlPlaneClient>();
  cp->set_credential("DB_USER", "app");
  cp->set_credential("DB_PASSWORD", "s3cr3t");
  cp->set_credentials_ttl(60);
  ControlPlaneCredentials resolution({cp, credentials::make_credentials_cache(clocks), clocks}, run,
                                     parameters);

  testing::DirectiveSpec spec;
  spec.extra_target =
      R"(,"filters":{"inject":{"postgres":{"username":"$DB_USER","password":"$DB_PASSWORD"}}})";
  spec.extra = R"(,"authorizationChain":["00000000-0000-0000-0000-0000000000aa"])";
  ExchangeContext context(nullptr);
  context.set_directive(testing::make_directive(spec));
  context.resolved.request =
      std::make_shared<const directive::DirectiveRequest>(directive::DirectiveRequest::make(
          boost::asio::ip::tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 50000),
          "db.example.com", 5432, "TCP", 8000));

  for (int i = 0; i < 2; ++i) {
    SCOPED_TRACE(i == 0 ? "asked of the control plane" : "from the credentials cache");
    auto resolved = kestro::testing::run_awaitable(
        resolution.resolve(context, *context.resolved.directive->server_workload.filters));
    ASSERT_TRUE(resolved) << resolved.error().message();
    const auto& up = std::get<directive::AgentProxyDirectiveFiltersInjectUsernamePassword>(
        resolved->filters.inject.content);
    EXPECT_EQ(up.username, "app");
    EXPECT_EQ(up.password, "s3cr3t");
  }
  auto calls = cp->credentials_calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_THAT(calls[0].names, ElementsAre("DB_USER", "DB_PASSWORD"));
  EXPECT_THAT(calls[0].agent_assessment,
              HasSubstr(R"("authorizationChain":["00000000-0000-0000-0000-0000000000aa"])"));
  EXPECT_THAT(calls[0].agent_assessment, HasSubstr(R"("agent_proxy_version":"1.35.6259")"));
  EXPECT_THAT(calls[0].workload_assessment,
              HasSubstr(R"("hostname":")" + this_hostname() + R"(")"));
  // One platform determination for both runs: the EC2 token and the Azure document, once each.
  EXPECT_EQ(stub->requests().size(), 2u);
}

// An environment the test changes between runs.
class SettableEnvironment final : public cli::EnvironmentReading {
 public:
  explicit SettableEnvironment(std::map<std::string, std::string, std::less<>> vars)
      : vars_(std::move(vars)) {}
  std::optional<std::string> read(std::string_view name) const override {
    std::lock_guard lock(mutex_);
    auto it = vars_.find(name);
    if (it == vars_.end()) return std::nullopt;
    return it->second;
  }
  void set(std::string name, std::string value) {
    std::lock_guard lock(mutex_);
    vars_.insert_or_assign(std::move(name), std::move(value));
  }

 private:
  mutable std::mutex mutex_;
  std::map<std::string, std::string, std::less<>> vars_;
};

// A trusted token the test changes between runs; without one it fails, as the daemon's does
// before it has a token.
class SettableToken final : public assessment::TrustedOidcTokenProviding {
 public:
  std::optional<std::string> text;
  assessment::Gathered<assessment::TrustedOidcToken> get_trusted_oidc_token() override {
    if (!text) co_return fail("no token");
    co_return assessment::TrustedOidcToken{assessment::TrustedOidcTokenKind::Oidc, *text};
  }
};

// A host name source that counts how often it is asked.
class CountingHostname final : public assessment::HostnameGathering {
 public:
  std::string name = "first-host";
  int calls = 0;
  assessment::Gathered<std::string> get() override {
    ++calls;
    co_return name;
  }
};

// The gathering run of the daemon, over a metadata stub that answers every probe with 404 (no
// cloud) and an environment of one allowed variable.
struct StubbedRun {
  std::unique_ptr<kestro::testing::MetadataStub> stub = kestro::testing::MetadataStub::start();
  std::shared_ptr<kestro::testing::FakeClocks> clocks =
      std::make_shared<kestro::testing::FakeClocks>();
  std::shared_ptr<assessment::MetadataClient> client = assessment::MetadataClient::create(clocks);
  assessment::MetadataEndpoints endpoints{stub->host(), stub->host()};
  std::shared_ptr<SettableEnvironment> environment = std::make_shared<SettableEnvironment>(
      std::map<std::string, std::string, std::less<>>{{"TEAM", "payments"}});
  assessment::AssessmentGathererCell cell{
      [this](const assessment::AssessmentGatheringParameters& parameters) {
        return assessment::create_assessment_gatherer(parameters, endpoints, client, environment);
      }};
  std::shared_ptr<GatheringRun> run = std::make_shared<GatheringRun>(
      cell, assessment::AssessmentCache::create(clocks), environment);
  assessment::AssessmentGatheringParameters parameters = [] {
    assessment::AssessmentGatheringParameters p;
    p.hostname_gatherer = std::make_shared<assessment::HostnameGatherer>();
    p.env_var_allow_list = {"TEAM"};
    return p;
  }();

  credentials::SharedAssessments gather(const std::vector<directive::CollectRequest>* collect) {
    return kestro::testing::run_awaitable(run->gather(std::nullopt, collect, parameters));
  }
};

// A run that gathers what an earlier one gathered gives the set that one gave, key forms and
// all; a run that gathers something else gives a set of its own, and the earlier set is still
// given to the runs that gather what it holds.
TEST(GatheringRun, ARunThatGathersTheSameGivesTheSameSet) {
  StubbedRun rig;
  credentials::SharedAssessments first = rig.gather(nullptr);
  ASSERT_TRUE(first);
  EXPECT_EQ(rig.gather(nullptr), first);
  // A collect list without an environment or hash request gathers the same.
  std::vector<directive::CollectRequest> none;
  EXPECT_EQ(rig.gather(&none), first);

  std::vector<directive::CollectRequest> team{{directive::EnvCollectRequest{"TEAM"}}};
  credentials::SharedAssessments with_team = rig.gather(&team);
  ASSERT_TRUE(with_team);
  EXPECT_NE(with_team, first);
  EXPECT_EQ(with_team->assessments.agent_assessment.os.environment.at("TEAM"), "payments");
  EXPECT_THAT(with_team->forms->agent_json, HasSubstr(R"("TEAM":"payments")"));
  EXPECT_EQ(rig.gather(&team), with_team);
  EXPECT_EQ(rig.gather(nullptr), first);
  EXPECT_THAT(first->forms->agent_json, Not(HasSubstr("TEAM")));
}

// A plain run that follows one with nothing changed gives that run's set without asking a
// source; a change to anything a stage reads (the token, the environment, the host facts'
// hour, a platform determination that is due, the parameters) makes the stages run, and a
// change in what they gather gives a new set.
TEST(GatheringRun, ARunAfterAChangeGathersAgain) {
  struct Case {
    std::string name;
    std::function<void(StubbedRun&, SettableToken&, CountingHostname&)> change;
    bool new_set;
    int hostname_reads;        // after the third run
    size_t metadata_requests;  // platform probes so far, two per determination
    std::function<void(const assessment::Assessments&)> check;
  };
  auto token_of = [](const assessment::Assessments& a) {
    const auto& entry = a.agent_assessment.oidc;
    return entry ? entry->identity_token : std::string("(none)");
  };
  const std::vector<Case> cases = {
      {"nothing", [](auto&, auto&, auto&) {}, false, 1, 2, nullptr},
      {"a minute without a platform",
       [](StubbedRun& rig, auto&, auto&) { rig.clocks->advance(Duration::from_secs(61)); }, false,
       1, 4, nullptr},
      {"an unrelated variable",
       [](StubbedRun& rig, auto&, auto&) { rig.environment->set("UNRELATED", "x"); }, false, 1, 2,
       nullptr},
      {"the token's text", [](auto&, SettableToken& token, auto&) { token.text = "token-two"; },
       true, 1, 2, [&](const assessment::Assessments& a) { EXPECT_EQ(token_of(a), "token-two"); }},
      {"the token gone", [](auto&, SettableToken& token, auto&) { token.text.reset(); }, true, 1, 2,
       [&](const assessment::Assessments& a) { EXPECT_EQ(token_of(a), "(none)"); }},
      {"the client workload variable",
       [](StubbedRun& rig, auto&, auto&) { rig.environment->set("CLIENT_WORKLOAD_ID", "cw-2"); },
       true, 1, 2,
       [](const assessment::Assessments& a) {
         EXPECT_EQ(a.agent_assessment.os.environment.at("CLIENT_WORKLOAD_ID"), "cw-2");
       }},
      {"the host facts' hour",
       [](StubbedRun& rig, auto&, CountingHostname& host) {
         host.name = "second-host";
         rig.clocks->advance(Duration::from_secs(3601));
       },
       true, 2, 4,
       [](const assessment::Assessments& a) {
         EXPECT_EQ(a.workload_assessment->host->hostname, "second-host");
       }},
      {"the parameters' authorization chain",
       [](StubbedRun& rig, auto&, auto&) {
         rig.parameters.authorization_chain.emplace().push_back(types::Uuid{});
       },
       true, 1, 2,
       [](const assessment::Assessments& a) {
         EXPECT_TRUE(a.agent_assessment.authorization_chain.has_value());
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    StubbedRun rig;
    auto token = std::make_shared<SettableToken>();
    token->text = "token-one";
    auto host = std::make_shared<CountingHostname>();
    rig.parameters.trusted_oidc_token = token;
    rig.parameters.hostname_gatherer = host;

    credentials::SharedAssessments first = rig.gather(nullptr);
    ASSERT_TRUE(first);
    EXPECT_EQ(token_of(first->assessments), "token-one");
    EXPECT_EQ(rig.gather(nullptr), first);
    EXPECT_EQ(host->calls, 1);

    c.change(rig, *token, *host);
    credentials::SharedAssessments third = rig.gather(nullptr);
    ASSERT_TRUE(third);
    EXPECT_EQ(third != first, c.new_set);
    if (c.check) c.check(third->assessments);
    EXPECT_EQ(host->calls, c.hostname_reads);
    EXPECT_EQ(rig.stub->requests().size(), c.metadata_requests);
    // And the run after it, nothing changed, gives the third run's set.
    EXPECT_EQ(rig.gather(nullptr), third);
    EXPECT_EQ(rig.stub->requests().size(), c.metadata_requests);
  }
}

// Which assessments a credential request carries, and whether the resolution gathers for them:
// those the exchange's directive resolution gathered, unless the directive's collect requests
// ask for more than that resolution gathered or the exchange has none (a tunnel's requests).
TEST(ControlPlaneCredentials, UsesTheExchangesAssessmentsUnlessItsDirectiveAsksForMore) {
  auto with_host = [](std::string hostname) {
    assessment::Assessments a;
    a.workload_assessment.emplace().host.emplace().hostname = std::move(hostname);
    return a;
  };
  struct Case {
    std::string name;
    bool exchange_has_assessments;
    std::string agent;  // the directive's `agent` member
    int gathered;       // runs of the gathering
    std::string host;   // the host name the request carries
  };
  const std::vector<Case> cases = {
      {"the exchange's", true, "", 0, "from-the-directive-lookup"},
      {"an empty collect list", true, R"(,"agent":{"collect":[]})", 0, "from-the-directive-lookup"},
      {"an environment request", true,
       R"(,"agent":{"collect":[{"type":"os.environment","path":"TEAM"}]})", 1, "gathered-anew"},
      {"the executable's hash", true,
       R"(,"agent":{"collect":[{"type":"client.executable.hash","alg":"sha256"}]})", 1,
       "gathered-anew"},
      {"none in the exchange", false, "", 1, "gathered-anew"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto clocks = std::make_shared<kestro::testing::FakeClocks>();
    auto cp = std::make_shared<kestro::testing::FakeControlPlaneClient>();
    cp->set_credential("API_KEY", "k");
    cp->set_credentials_ttl(60);
    auto gatherer =
        std::make_shared<proxy::testing::FixedAssessmentGathering>(with_host("gathered-anew"));
    ControlPlaneCredentials resolution({cp, credentials::make_credentials_cache(clocks), clocks},
                                       gatherer, {});
    testing::DirectiveSpec spec;
    spec.extra_target =
        R"(,"filters":{"inject":{"http":{"headers":[{"x-api-key":"$API_KEY","action":"replace"}]}}})";
    spec.extra = c.agent;
    ExchangeContext context(nullptr);
    context.set_directive(testing::make_directive(spec));
    context.resolved.request =
        std::make_shared<const directive::DirectiveRequest>(directive::DirectiveRequest::make(
            boost::asio::ip::tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 50000),
            "localhost", 443, "TCP", 8000));
    if (c.exchange_has_assessments)
      context.resolved.assessments =
          credentials::share_assessments(with_host("from-the-directive-lookup"));

    auto resolved = kestro::testing::run_awaitable(
        resolution.resolve(context, *context.resolved.directive->server_workload.filters));
    ASSERT_TRUE(resolved) << resolved.error().message();
    EXPECT_EQ(gatherer->calls.load(), c.gathered);
    auto calls = cp->credentials_calls();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_THAT(calls[0].workload_assessment, HasSubstr(R"("hostname":")" + c.host + R"(")"));
  }
}

}  // namespace
}  // namespace kestro::proxy
