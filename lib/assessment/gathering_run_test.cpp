// The gathering run over fake sources and a loopback metadata stub, on fake clocks: the order of
// its stages, what each failure leaves in the report, what the caches and gates spare later runs,
// the workload side, and the once-only making of the shared gatherer.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <future>
#include <map>
#include <optional>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "assessment/gathering_run.hpp"
#include "assessment/network_attestation.hpp"
#include "base/base64.hpp"
#include "base/logging.hpp"
#include "assessment/metadata_driver.hpp"
#include "testing/fake_clocks.hpp"
#include "testing/log_capture.hpp"
#include "testing/metadata_stub.hpp"

namespace kestro::assessment {
namespace {

namespace asio = boost::asio;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using testing::MetadataStub;
using ::testing::Not;
using Model = types::AgentProxyDeploymentModel;
using Env = std::map<std::string, std::string, std::less<>>;

constexpr log::Target kSourceLog{"gathering_run_test"};
constexpr std::string_view kAzureProbe = "/metadata/instance?api-version=2021-02-01";
constexpr std::string_view kToken = "eyJhbGciOiJub25lIn0.e30.c2ln";

using Driver = testing::MetadataDriver;

// Each fake source logs "source <name>" when asked, so the log shows the order of the stages.
template <class T>
struct Answer {
  int calls = 0;
  std::optional<T> value;  // none: the source fails
  std::string failure = "source failed";
  Result<T> next(std::string_view name) {
    ++calls;
    kSourceLog.info("source {}", name);
    if (value) return *value;
    return std::unexpected(Error(failure));
  }
};

struct FakeKerberos final : KerberosAssessmentGathering {
  Answer<KerberosAssessment> answer;
  Gathered<KerberosAssessment> get() override { co_return answer.next("kerberos"); }
};

struct FakeAws final : AwsAssessmentGathering {
  Answer<AwsEc2Metadata> answer;
  Gathered<AwsEc2Metadata> fetch_aws_ec2_metadata() override { co_return answer.next("ec2"); }
  Gathered<AwsEcsMetadata> fetch_aws_ecs_metadata(std::string) override {
    kSourceLog.info("source ecs");
    co_return std::unexpected(Error("not here"));
  }
};

struct FakeAzure final : AzureAssessmentGathering {
  Answer<AzureAttestedDocument> answer;
  Gathered<AzureAttestedDocument> fetch_azure_metadata() override {
    co_return answer.next("azure");
  }
};

struct FakeToken final : TrustedOidcTokenProviding {
  Answer<TrustedOidcToken> answer;
  Gathered<TrustedOidcToken> get_trusted_oidc_token() override { co_return answer.next("token"); }
};

struct FakeHostname final : HostnameGathering {
  int calls = 0;
  Gathered<std::string> get() override {
    ++calls;
    co_return std::string("ws-01");
  }
};

// The run's environment: logs the first variable it is asked for.
class LoggingEnvironment final : public cli::EnvironmentReading {
 public:
  explicit LoggingEnvironment(Env vars) : vars_(std::move(vars)) {}
  std::optional<std::string> read(std::string_view name) const override {
    kSourceLog.info("source env {}", name);
    return vars_.read(name);
  }

 private:
  cli::MapEnvironment vars_;
};

// A Kerberos document whose `expiresAt` is in 2100.
KerberosAssessment lasting_kerberos_document() {
  return {encode_base64(R"({"expiresAt":4102444800})"), "kerberos-signature"};
}

AttestedNetIdentityDocument network_document() {
  return {encode_base64(R"({"expiresAt":"2100-01-01T00:00:00Z"})"), "net-signature", "ES256", "01",
          std::nullopt};
}

// A gatherer over the stub, with every network source replaced by a fake.
struct Rig {
  std::unique_ptr<MetadataStub> stub = MetadataStub::start();
  Driver driver;
  std::shared_ptr<AssessmentCache> cache = AssessmentCache::create(driver.clocks);
  std::shared_ptr<FakeKerberos> kerberos = std::make_shared<FakeKerberos>();
  std::shared_ptr<FakeAws> aws = std::make_shared<FakeAws>();
  std::shared_ptr<FakeAzure> azure = std::make_shared<FakeAzure>();
  std::shared_ptr<FakeToken> token = std::make_shared<FakeToken>();
  std::shared_ptr<AssessmentGatherer> gatherer;
  AssessmentGatheringParameters parameters;
  LoggingEnvironment environment{Env{{"CLIENT_WORKLOAD_ID", "cw-1"}, {"PATH", "/bin"}}};

  enum class Platform { None, Aws, Azure };
  explicit Rig(Platform platform, std::optional<Model> model = std::nullopt) {
    if (platform == Platform::Aws) stub->reply("PUT", "/latest/api/token", {.body = "t"});
    if (platform == Platform::Azure) stub->reply("GET", std::string(kAzureProbe), {.body = "{}"});
    parameters.agent_proxy_deployment_model = model;
    // The STS stage (Vm) signs with the environment's keys: no request.
    auto aws_env = std::make_shared<cli::MapEnvironment>(
        Env{{"AWS_DEFAULT_REGION", "us-east-1"},
            {"AWS_ACCESS_KEY_ID", "AKIDEXAMPLE"},
            {"AWS_SECRET_ACCESS_KEY", "wJalrXUtnFEMI/K7MDENG+bPxRfiCYEXAMPLEKEY"}});
    MetadataEndpoints endpoints{stub->host(), stub->host()};
    gatherer =
        driver.finish(create_assessment_gatherer(parameters, endpoints, driver.client, aws_env));
    gatherer->aws->sources = aws;
    gatherer->azure_gatherer = azure;
    auto k = kerberos;
    gatherer->kerberos_source = [k](const url::Url&) { return k; };
  }

  void enable_every_stage() {
    parameters.kerberos_args.kerberos_attestation_enabled = true;
    parameters.agent_controller_url = *url::Url::parse("https://controller.test:8443/");
    auto handle = std::make_shared<NetworkAttestationHandle>();
    driver.finish([](std::shared_ptr<NetworkAttestationHandle> h) -> asio::awaitable<bool> {
      auto state = co_await h->shared_state->write();
      state->value = NetworkAttestationState::Current{network_document()};
      co_return true;
    }(handle));
    parameters.network_attestation_handle = handle;
    parameters.trusted_oidc_token = token;
    kerberos->answer.value = lasting_kerberos_document();
    aws->answer.value = AwsEc2Metadata{"ZG9j", "sig"};
    azure->answer.value =
        AzureAttestedDocument{AzureAttestationMetadata{{"pkcs7", "azure-signature"}, "1234567890"}};
    token->answer.value = TrustedOidcToken{TrustedOidcTokenKind::Oidc, std::string(kToken)};
  }

  AgentAssessment agent(const std::vector<directive::CollectRequest>* collect = nullptr) {
    return driver.finish(
        gather_agent_assessment(cache, collect, gatherer, environment, parameters));
  }
  std::string agent_json(const std::vector<directive::CollectRequest>* collect = nullptr) {
    std::string text;
    agent(collect).serialize(text);
    return text;
  }
};

// The fake sources' lines and the stages' own start lines, in order.
std::vector<std::string> stage_lines(const testing::LogCapture& logs) {
  std::vector<std::string> out;
  for (const std::string& line : logs.lines()) {
    size_t at = line.find(" - ");
    if (at == std::string::npos) continue;
    std::string message = line.substr(at + 3);
    if (message.starts_with("source ") || message.starts_with("Getting ")) out.push_back(message);
  }
  return out;
}

TEST(AgentRun, TheDaemonsParametersGiveTheTokenAndTheEnvironmentOnly) {
  testing::LogCapture logs(log::LevelFilter::Info);
  Rig run(Rig::Platform::None);
  run.parameters.trusted_oidc_token = run.token;
  run.token->answer.value = TrustedOidcToken{TrustedOidcTokenKind::Oidc, std::string(kToken)};
  EXPECT_EQ(run.agent_json(),
            R"({"agent_proxy_version":"1.35.6259","aws":null,"azure":null,"k8s":null,)"
            R"("os":{"environment":{"CLIENT_WORKLOAD_ID":"cw-1"}},)"
            R"("kestroTavel":{"kerberos":null,"netIdentity":null},"github":null,"gitlab":null,)"
            R"("gcp":null,"terraform":null,"oidc":{"identityToken":")" +
                std::string(kToken) + R"("},"version":"1.0.0"})");
  EXPECT_THAT(stage_lines(logs), ElementsAre("source token", "source env CLIENT_WORKLOAD_ID",
                                             "source env KESTRO_RESOURCE_SET_ID"));
  EXPECT_EQ(run.kerberos->answer.calls + run.aws->answer.calls + run.azure->answer.calls, 0);
  for (const auto& line : logs.lines()) EXPECT_THAT(line, Not(HasSubstr(" WARN "))) << line;
}

// Every run carries the token it read, with the claims of that token, in the entry of its kind,
// whether the run before read the same token or another one.
TEST(AgentRun, EachRunCarriesTheTokenItReadWithItsClaims) {
  Rig run(Rig::Platform::None);
  run.parameters.trusted_oidc_token = run.token;
  // {"alg":"RS256"} . {"iss":"a","exp":1} / {"iss":"b","exp":1}
  const std::string first = encode_base64url_unpadded(R"({"alg":"RS256"})") + "." +
                            encode_base64url_unpadded(R"({"iss":"a","exp":1})") + ".c2ln";
  const std::string second = encode_base64url_unpadded(R"({"alg":"RS256"})") + "." +
                             encode_base64url_unpadded(R"({"iss":"b","exp":1})") + ".c2ln";
  struct Step {
    TrustedOidcTokenKind kind;
    std::string token;
    std::string iss;
  };
  const Step steps[] = {{TrustedOidcTokenKind::Oidc, first, "a"},
                        {TrustedOidcTokenKind::Oidc, first, "a"},
                        {TrustedOidcTokenKind::Oidc, second, "b"},
                        {TrustedOidcTokenKind::Github, second, "b"},
                        {TrustedOidcTokenKind::Oidc, first, "a"}};
  for (const Step& step : steps) {
    run.token->answer.value = TrustedOidcToken{step.kind, step.token};
    AgentAssessment report = run.agent();
    const bool github = step.kind == TrustedOidcTokenKind::Github;
    const auto& entry = github ? report.github : report.oidc;
    ASSERT_TRUE(entry);
    EXPECT_FALSE(github ? report.oidc : report.github);
    EXPECT_EQ(entry->identity_token, step.token);
    EXPECT_EQ(entry->iss, step.iss);
    EXPECT_EQ(*entry, OidcTokenWorkloadAssessment::from_token({step.kind, step.token}));
  }
}

TEST(AgentRun, StagesRunInTheirFixedOrder) {
  struct Case {
    Rig::Platform platform;
    std::vector<std::string> lines;
  };
  const std::vector<Case> cases = {
      {Rig::Platform::Aws,
       {"Getting Kestro Kerberos assessment.", "source kerberos",
        "Getting network attested document.", "Getting AWS EC2 metadata.", "source ec2",
        "Getting AWS STS request parameters.", "source token", "source env CLIENT_WORKLOAD_ID",
        "source env KESTRO_RESOURCE_SET_ID"}},
      {Rig::Platform::Azure,
       {"Getting Kestro Kerberos assessment.", "source kerberos",
        "Getting network attested document.", "Getting Azure assessment.", "source azure",
        "source token", "source env CLIENT_WORKLOAD_ID", "source env KESTRO_RESOURCE_SET_ID"}},
  };
  for (const Case& c : cases) {
    Rig run(c.platform, Model::Vm);
    run.enable_every_stage();
    testing::LogCapture logs(log::LevelFilter::Debug);
    AgentAssessment report = run.agent();
    EXPECT_EQ(stage_lines(logs), c.lines) << logs.text();
    EXPECT_EQ(report.kestro_tavel.kerberos, lasting_kerberos_document());
    EXPECT_EQ(report.kestro_tavel.net_identity, network_document());
    ASSERT_TRUE(report.oidc.has_value());
    EXPECT_EQ(report.oidc->identity_token, kToken);
    EXPECT_FALSE(report.github || report.gitlab || report.gcp || report.terraform);
    if (c.platform == Rig::Platform::Aws) {
      ASSERT_TRUE(report.aws.has_value());
      EXPECT_EQ(report.aws->ec2, (AwsEc2Metadata{"ZG9j", "sig"}));
      ASSERT_TRUE(report.aws->sts_get_caller_identity.has_value());
      EXPECT_EQ(report.aws->sts_get_caller_identity->region, "us-east-1");
      EXPECT_FALSE(report.azure.has_value());
    } else {
      EXPECT_FALSE(report.aws.has_value());
      ASSERT_TRUE(report.azure.has_value());
      EXPECT_EQ(report.azure->attested_document.nonce, "1234567890");
    }
  }
}

TEST(AgentRun, FailingSourcesLeaveNullsAndTheRunGoesOn) {
  Rig run(Rig::Platform::Aws);
  run.enable_every_stage();
  run.kerberos->answer.value.reset();
  run.kerberos->answer.failure = "controller refused";
  run.aws->answer.value.reset();
  run.token->answer.value.reset();
  // A lapsed network document: the stage gives nothing, at once.
  run.driver.finish([](std::shared_ptr<NetworkAttestationHandle> h) -> asio::awaitable<bool> {
    auto state = co_await h->shared_state->write();
    state->value = NetworkAttestationState::Expired{network_document()};
    co_return true;
  }(run.parameters.network_attestation_handle));
  run.parameters.authorization_chain = std::vector<types::Uuid>{};
  testing::LogCapture logs(log::LevelFilter::Warn);
  EXPECT_EQ(
      run.agent_json(),
      R"({"agent_proxy_version":"1.35.6259","aws":null,"azure":null,"k8s":null,)"
      R"("os":{"environment":{"CLIENT_WORKLOAD_ID":"cw-1"}},)"
      R"("kestroTavel":{"kerberos":null,"netIdentity":null},"github":null,"gitlab":null,)"
      R"("gcp":null,"terraform":null,"oidc":null,"version":"1.0.0","authorizationChain":[]})");
  std::vector<std::string> messages;
  for (const auto& line : logs.lines()) messages.push_back(line.substr(line.find(' ') + 1));
  ASSERT_EQ(messages.size(), 2u) << logs.text();
  EXPECT_EQ(messages[0],
            "ERROR kestro_assessment - Unable to gather Kerberos attested document: controller "
            "refused");
  EXPECT_THAT(messages[1], HasSubstr("WARN kestro_assessment::aws"));
  EXPECT_THAT(messages[1], HasSubstr("Unable to get AWS EC2 assessment: source failed"));
  EXPECT_EQ(run.token->answer.calls, 1);
}

TEST(AgentRun, LaterRunsReuseCachedFactsAndHonourTheGates) {
  Rig run(Rig::Platform::Aws);
  run.enable_every_stage();
  AgentAssessment first = run.agent();
  AgentAssessment second = run.agent();
  EXPECT_EQ(first, second);
  EXPECT_EQ(run.kerberos->answer.calls, 1);
  EXPECT_EQ(run.aws->answer.calls, 1);
  EXPECT_EQ(run.token->answer.calls, 2);  // the token is asked on every run

  // A failing Kerberos source (nothing cached): asked, then held back for a second.
  Rig failing(Rig::Platform::None);
  failing.parameters.kerberos_args.kerberos_attestation_enabled = true;
  failing.parameters.agent_controller_url = *url::Url::parse("https://controller.test/");
  testing::LogCapture logs(log::LevelFilter::Error);
  (void)failing.agent();
  EXPECT_EQ(failing.kerberos->answer.calls, 1);
  failing.driver.clocks->advance(Duration::from_millis(999));
  (void)failing.agent();
  EXPECT_EQ(failing.kerberos->answer.calls, 1);
  failing.driver.clocks->advance(Duration::from_millis(1));
  (void)failing.agent();
  EXPECT_EQ(failing.kerberos->answer.calls, 2);
  EXPECT_EQ(logs.lines().size(), 2u) << logs.text();  // one error line per attempt

  // Kerberos enabled without a controller URL: the stage does not run.
  Rig no_url(Rig::Platform::None);
  no_url.parameters.kerberos_args.kerberos_attestation_enabled = true;
  (void)no_url.agent();
  EXPECT_EQ(no_url.kerberos->answer.calls, 0);
}

TEST(AgentRun, OnlyAllowedRequestedVariablesAreReported) {
  Rig run(Rig::Platform::None);
  std::vector<directive::CollectRequest> collect = {
      {directive::EnvCollectRequest{"PATH"}},
      {directive::EnvCollectRequest{"CLIENT_WORKLOAD_ID"}},
      {directive::HashCollectRequest{}},
  };
  testing::LogCapture logs(log::LevelFilter::Warn);
  AgentAssessment report = run.agent(&collect);
  EXPECT_EQ(report.os.environment, (TextMap{{"CLIENT_WORKLOAD_ID", "cw-1"}}));
  EXPECT_THAT(logs.text(), HasSubstr("requested env variable PATH is not in allow list"));
  run.parameters.env_var_allow_list = {"PATH"};
  report = run.agent(&collect);
  EXPECT_EQ(report.os.environment, (TextMap{{"CLIENT_WORKLOAD_ID", "cw-1"}, {"PATH", "/bin"}}));
}

TEST(WorkloadRun, CopiesTheCloudPartsAndAddsTheHostFacts) {
  Rig run(Rig::Platform::Aws);
  run.enable_every_stage();
  auto hostname = std::make_shared<FakeHostname>();
  run.parameters.hostname_gatherer = hostname;
  std::vector<directive::CollectRequest> collect = {{directive::HashCollectRequest{}}};
  testing::LogCapture logs(log::LevelFilter::Debug);
  Assessments assessments = run.driver.finish(gather_assessments(
      run.cache, &collect, run.gatherer, run.environment, run.parameters, TimestampedPid{42, 7}));
  ASSERT_TRUE(assessments.workload_assessment.has_value());
  const WorkloadAssessment& workload = *assessments.workload_assessment;
  EXPECT_EQ(workload.aws, assessments.agent_assessment.aws);
  EXPECT_TRUE(workload.aws.has_value());
  EXPECT_EQ(workload.azure, std::nullopt);
  EXPECT_TRUE(workload.k8s.is_null());
  ASSERT_TRUE(workload.host.has_value());
  EXPECT_EQ(workload.host->hostname, "ws-01");
  EXPECT_EQ(workload.host->process, std::nullopt);  // no process reader
  std::string text = logs.text();
  EXPECT_THAT(text, HasSubstr("kestro_assessment - assessment: Assessments {"));
  EXPECT_THAT(text, HasSubstr("Process assessment gathering is disabled, but directive specifies "
                              "collection of the client process hash."));
  EXPECT_THAT(text, Not(HasSubstr(kToken)));
  EXPECT_THAT(text, Not(HasSubstr("Signature=")));

  // The host facts are cached: a second run asks no host source.
  (void)run.driver.finish(gather_assessments(run.cache, nullptr, run.gatherer, run.environment,
                                             run.parameters, std::nullopt));
  EXPECT_EQ(hostname->calls, 1);

  // Without any host source there is no host part, but still a workload assessment.
  Rig bare(Rig::Platform::None);
  Assessments none = bare.driver.finish(gather_assessments(
      bare.cache, nullptr, bare.gatherer, bare.environment, bare.parameters, std::nullopt));
  ASSERT_TRUE(none.workload_assessment.has_value());
  EXPECT_EQ(none.workload_assessment->host, std::nullopt);
  EXPECT_EQ(WorkloadAssessment::to_json_string(none),
            R"({"aws":null,"azure":null,"k8s":null,"host":null})");
}

// A document read once is held once: the cached answer, both reports of every run served from it
// and the runs after it share one buffer of each large text, however many runs there are.
TEST(WorkloadRun, RunsServedFromTheCacheShareOneCopyOfEachDocument) {
  const std::string document = encode_base64(std::string(12 * 1024, 'd'));
  const std::string signature(2048, 's');
  for (Rig::Platform platform : {Rig::Platform::Aws, Rig::Platform::Azure}) {
    Rig run(platform, Model::Vm);
    run.enable_every_stage();
    run.aws->answer.value = AwsEc2Metadata{document, signature};
    run.azure->answer.value =
        AzureAttestedDocument{AzureAttestationMetadata{{document, signature}, "1234567890"}};
    auto gather = [&] {
      return run.driver.finish(gather_assessments(run.cache, nullptr, run.gatherer, run.environment,
                                                  run.parameters, std::nullopt));
    };
    // The two texts of a report's cloud part, agent side then workload side.
    using Texts = std::array<const decltype(AwsEc2Metadata::instance_identity_document)*, 2>;
    auto texts = [&](const Assessments& a, bool workload) -> Texts {
      const auto& aws = workload ? a.workload_assessment->aws : a.agent_assessment.aws;
      const auto& azure = workload ? a.workload_assessment->azure : a.agent_assessment.azure;
      if (platform == Rig::Platform::Aws) {
        return {&aws->ec2->instance_identity_document,
                &aws->ec2->instance_identity_document_signature};
      }
      return {&azure->attested_document.attested_metadata.encoding,
              &azure->attested_document.attested_metadata.signature};
    };
    std::vector<Assessments> runs;
    for (int i = 0; i < 3; ++i) runs.push_back(gather());
    EXPECT_EQ(run.aws->answer.calls + run.azure->answer.calls, 1);  // the later runs: the cache
    std::optional<Texts> cached;
    std::optional<AwsEc2Metadata> cached_ec2 =
        run.driver.finish(run.cache->cached_if_unexpired(run.cache->aws_ec2_metadata));
    std::optional<AzureAttestedDocument> cached_azure =
        run.driver.finish(run.cache->cached_if_unexpired(run.cache->azure_attested_document));
    if (platform == Rig::Platform::Aws) {
      ASSERT_TRUE(cached_ec2.has_value());
      cached = Texts{&cached_ec2->instance_identity_document,
                     &cached_ec2->instance_identity_document_signature};
    } else {
      ASSERT_TRUE(cached_azure.has_value());
      cached = Texts{&cached_azure->attested_document.attested_metadata.encoding,
                     &cached_azure->attested_document.attested_metadata.signature};
    }
    EXPECT_EQ(*(*cached)[0], document);
    EXPECT_EQ(*(*cached)[1], signature);
    for (size_t r = 0; r < runs.size(); ++r) {
      ASSERT_TRUE(runs[r].workload_assessment.has_value());
      for (bool workload : {false, true}) {
        Texts got = texts(runs[r], workload);
        for (size_t t = 0; t < got.size(); ++t) {
          EXPECT_EQ(got[t]->data(), (*cached)[t]->data())
              << "run " << r << (workload ? " workload" : " agent") << " text " << t;
        }
      }
    }
  }
}

TEST(AssessmentGatherer, IsMadeAfterOnePlatformDetermination) {
  testing::LogCapture logs(log::LevelFilter::Info);
  Rig run(Rig::Platform::Aws);
  EXPECT_THAT(logs.text(),
              ::testing::ContainsRegex(
                  "INFO kestro_assessment::gather (\\[[0-9]+\\] )?- Detected AWS platform\\."));
  size_t sent = run.stub->requests().size();
  EXPECT_TRUE(run.driver.finish(run.gatherer->platform_detector->is_aws_platform()));
  EXPECT_EQ(run.stub->requests().size(), sent);  // known: not asked again
  EXPECT_EQ(run.gatherer->aws_host, run.stub->host());
}

TEST(AssessmentGathererCell, MakesOnceAndAgainAfterACancelledMaker) {
  asio::io_context io;
  int made = 0;
  auto clocks = std::make_shared<testing::FakeClocks>();
  auto client = MetadataClient::create(clocks);
  AssessmentGathererCell cell([&](const AssessmentGatheringParameters&)
                                  -> asio::awaitable<std::shared_ptr<AssessmentGatherer>> {
    ++made;
    bool slept = co_await clocks->sleep_for(Duration::from_secs(1));  // a slow determination
    if (!slept) throw boost::system::system_error(asio::error::operation_aborted);
    auto detector = std::make_shared<CloudPlatformDetector>(client, MetadataEndpoints{},
                                                            Model::LambdaContainer);
    co_return std::make_shared<AssessmentGatherer>(MetadataEndpoints{}, detector, client,
                                                   std::make_shared<cli::MapEnvironment>());
  });
  AssessmentGatheringParameters params;
  // The first maker is cancelled while it holds the permit: the cell stays empty.
  asio::cancellation_signal drop;
  asio::co_spawn(io, cell.get(params), asio::bind_cancellation_slot(drop.slot(), asio::detached));
  io.poll();
  // A caller that arrives meanwhile waits for the permit.
  auto waiting = asio::co_spawn(io, cell.get(params), asio::use_future);
  io.restart();
  io.poll();
  drop.emit(asio::cancellation_type::terminal);
  io.restart();
  io.poll();
  EXPECT_FALSE(cell.filled());
  // The waiter took the permit and makes it; one more caller shares the result.
  auto later = asio::co_spawn(io, cell.get(params), asio::use_future);
  io.restart();
  io.poll();
  EXPECT_EQ(made, 2);
  clocks->advance(Duration::from_secs(1));
  io.restart();
  io.poll();
  ASSERT_EQ(waiting.wait_for(std::chrono::seconds(0)), std::future_status::ready);
  ASSERT_EQ(later.wait_for(std::chrono::seconds(0)), std::future_status::ready);
  auto first = waiting.get();
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(later.get(), first);
  EXPECT_TRUE(cell.filled());
  auto again = asio::co_spawn(io, cell.get(params), asio::use_future);
  io.restart();
  io.poll();
  EXPECT_EQ(again.get(), first);
  EXPECT_EQ(made, 2);
}

}  // namespace
}  // namespace kestro::assessment
