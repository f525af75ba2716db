// The AWS step against a loopback metadata stub and a loopback STS peer that verifies
// signatures with botocore, on fake clocks: no request leaves this machine.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <optional>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "assessment/aws_gathering.hpp"
#include "assessment/sts.hpp"
#include "base/base64.hpp"
#include "testing/child_process.hpp"
#include "assessment/metadata_driver.hpp"
#include "testing/fake_clocks.hpp"
#include "testing/log_capture.hpp"
#include "testing/metadata_stub.hpp"

namespace kestro::assessment {
namespace {

namespace asio = boost::asio;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using testing::MetadataStub;
using Model = types::AgentProxyDeploymentModel;
using Env = std::map<std::string, std::string, std::less<>>;

constexpr std::string_view kDocumentPath = "/latest/dynamic/instance-identity/document";
constexpr std::string_view kSignaturePath = "/latest/dynamic/instance-identity/signature";
constexpr std::string_view kAzureProbe = "/metadata/instance?api-version=2021-02-01";
const std::string kCredentialsPath = "/2024-04-11/meta-data/iam/security-credentials";
const std::string kRegionPath = "/2024-04-11/meta-data/placement/region";
const std::string kSecret = "wJalrXUtnFEMI/K7MDENG+bPxRfiCYEXAMPLEKEY";

using Driver = testing::MetadataDriver;

// The lines as "LEVEL target - message": without the time and the task id, and without the
// platform detector's line.
std::vector<std::string> messages(const testing::LogCapture& logs) {
  std::vector<std::string> out;
  for (const auto& line : logs.lines()) {
    std::string m = line.substr(line.find(' ') + 1);
    size_t dash = m.find(" - ");
    size_t open = m.rfind(" [", dash);
    if (dash != std::string::npos && open != std::string::npos) m.erase(open, dash - open);
    if (m.find(" - Detected ") == std::string::npos) out.push_back(std::move(m));
  }
  return out;
}

struct Aws {
  std::unique_ptr<MetadataStub> stub = MetadataStub::start();
  Driver run;
  std::shared_ptr<CloudPlatformDetector> detector;
  std::shared_ptr<AwsGatherer> gatherer;
  std::shared_ptr<AssessmentCache> cache = AssessmentCache::create(run.clocks);

  // LambdaContainer deployments are AWS without asking the metadata services.
  // Unless `ask_ec2`, the EC2 slot holds a fresh document, so that the step sends no EC2 request.
  explicit Aws(Env env = {}, std::optional<Model> detector_model = Model::LambdaContainer,
               bool ask_ec2 = false) {
    MetadataEndpoints endpoints{stub->host(), stub->host()};
    detector = std::make_shared<CloudPlatformDetector>(run.client, endpoints, detector_model);
    gatherer = std::make_shared<AwsGatherer>(run.client, endpoints, detector,
                                             std::make_shared<cli::MapEnvironment>(std::move(env)));
    gatherer->ecs_credentials_host = stub->host();
    if (!ask_ec2) {
      run.finish([](std::shared_ptr<AssessmentCache> c) -> asio::awaitable<bool> {
        AwsEc2Metadata fresh{"e30=", "s"};
        co_await c->store_for(c->aws_ec2_metadata, fresh, Duration::from_secs(86400));
        co_return true;
      }(cache));
    }
  }
  AwsAssessment gather(const AssessmentGatheringParameters& parameters) {
    return run.finish(gather_aws_assessment(gatherer, parameters, *cache));
  }
  std::vector<MetadataStub::Request> requests() const {
    std::vector<MetadataStub::Request> out;
    for (auto& r : stub->requests())
      if (r.target != kAzureProbe) out.push_back(r);
    return out;
  }
  std::vector<std::string> targets() const {
    std::vector<std::string> out;
    for (auto& r : requests()) out.push_back(r.method + " " + r.target);
    return out;
  }
  void ec2_replies(std::string document = "abc", std::string signature = "sig") {
    stub->reply("PUT", "/latest/api/token", {.body = "tok-1"});
    stub->reply("GET", std::string(kDocumentPath), {.body = std::move(document)});
    stub->reply("GET", std::string(kSignaturePath), {.body = std::move(signature)});
  }
};

AssessmentGatheringParameters with_model(std::optional<Model> model) {
  AssessmentGatheringParameters parameters;
  parameters.agent_proxy_deployment_model = model;
  return parameters;
}

// --- EC2 ---------------------------------------------------------------------------------------

TEST(AwsEc2, IdentityDocumentThroughIMDSv2AndItsCache) {
  testing::LogCapture logs(log::LevelFilter::Info);
  Aws aws({}, std::nullopt, true);  // the platform is found by the probes
  aws.ec2_replies("abc", "line1\nline2\n");
  auto first = aws.gather({});
  ASSERT_TRUE(first.ec2);
  EXPECT_EQ(*first.ec2, (AwsEc2Metadata{"YWJj", "line1\nline2\n"}));
  EXPECT_FALSE(first.ecs || first.lambda || first.sts_get_caller_identity);

  auto requests = aws.requests();
  ASSERT_EQ(requests.size(), 4u);  // the platform probe, then the three of the fetch
  EXPECT_EQ(requests[1].method, "PUT");
  EXPECT_EQ(requests[1].target, "/latest/api/token");
  EXPECT_EQ(requests[1].header("x-aws-ec2-metadata-token-ttl-seconds"), "120");
  EXPECT_EQ(requests[2].method + requests[2].target, "GET" + std::string(kDocumentPath));
  EXPECT_EQ(requests[3].method + requests[3].target, "GET" + std::string(kSignaturePath));
  EXPECT_EQ(requests[2].header("x-aws-ec2-metadata-token"), "tok-1");
  EXPECT_EQ(requests[3].header("x-aws-ec2-metadata-token"), "tok-1");
  std::vector<std::string> aws_lines;
  for (auto& m : messages(logs))
    if (m.find("kestro_assessment::") != std::string::npos &&
        m.find("Detected") == std::string::npos)
      aws_lines.push_back(m);
  EXPECT_THAT(aws_lines, ElementsAre("INFO kestro_assessment::gather - Getting AWS EC2 metadata.",
                                     "INFO kestro_assessment::aws - Getting AWS EC2 assessment."));

  Assessments pair;
  pair.agent_assessment.aws = first;
  EXPECT_THAT(AgentAssessment::to_json_string(pair),
              HasSubstr(R"("aws":{"instanceIdentityDocument":"YWJj",)"
                        R"("instanceIdentityDocumentSignature":"line1\nline2\n"},)"));

  // Fresh for an hour, its last instant included: no request, no line.
  logs.clear();
  aws.run.clocks->advance(Duration::from_secs(3600));
  EXPECT_EQ(aws.gather({}), first);
  EXPECT_EQ(aws.requests().size(), 4u);
  EXPECT_THAT(logs.lines(), IsEmpty());
  // Then fetched again.
  aws.run.clocks->advance(Duration::from_secs(1));
  EXPECT_EQ(aws.gather({}), first);
  EXPECT_EQ(aws.requests().size(), 7u);
}

TEST(AwsEc2, EveryFailingRequestEndsTheFetchAndClosesTheGate) {
  struct Case {
    const char* name;
    bool token_ok, document_ok;  // the signature is never answered (404)
    size_t requests;
    std::string cause;  // after "http://<stub>"
  };
  const std::vector<Case> cases = {
      {"token refused", false, false, 1,
       "Non-success status code (401) while accessing metadata URL: http://{}/latest/api/token"},
      {"document fails", true, false, 2,
       "Non-success status code (500) while accessing metadata URL: http://{}" +
           std::string(kDocumentPath)},
      {"signature missing", true, true, 3,
       "Non-success status code (404) while accessing metadata URL: http://{}" +
           std::string(kSignaturePath)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::LogCapture logs(log::LevelFilter::Info);
    Aws aws({}, Model::LambdaContainer, true);
    aws.stub->reply(
        "PUT", "/latest/api/token",
        c.token_ok ? MetadataStub::Reply{.body = "t"} : MetadataStub::Reply{.status = 401});
    aws.stub->reply(
        "GET", std::string(kDocumentPath),
        c.document_ok ? MetadataStub::Reply{.body = "d"} : MetadataStub::Reply{.status = 500});
    auto got = aws.gather({});
    EXPECT_FALSE(got.ec2);
    EXPECT_EQ(aws.requests().size(), c.requests);
    std::string cause = fmt::format(fmt::runtime(c.cause), aws.stub->host());
    EXPECT_THAT(
        messages(logs),
        ElementsAre("INFO kestro_assessment::gather - Getting AWS EC2 metadata.",
                    "INFO kestro_assessment::aws - Getting AWS EC2 assessment.",
                    "WARN kestro_assessment::aws - Failed to get AWS EC2 assessment: " + cause,
                    "WARN kestro_assessment::aws - Unable to get AWS EC2 assessment: Failed "
                    "to get AWS EC2 assessment: " +
                        cause));

    // Within the first second the gate holds the source back without a line.
    logs.clear();
    aws.run.clocks->advance(Duration::from_millis(999));
    EXPECT_FALSE(aws.gather({}).ec2);
    EXPECT_EQ(aws.requests().size(), c.requests);
    EXPECT_THAT(logs.lines(), IsEmpty());
    // Then it is tried again, and the next delay is two seconds.
    aws.run.clocks->advance(Duration::from_millis(1));
    EXPECT_FALSE(aws.gather({}).ec2);
    EXPECT_EQ(aws.requests().size(), 2 * c.requests);
    aws.run.clocks->advance(Duration::from_millis(1999));
    EXPECT_FALSE(aws.gather({}).ec2);
    EXPECT_EQ(aws.requests().size(), 2 * c.requests);
  }
}

TEST(AwsEc2, AStalledSignatureBodyTimesOutAfter200ms) {
  testing::LogCapture logs(log::LevelFilter::Warn);
  Aws aws({}, Model::LambdaContainer, true);
  aws.stub->reply("PUT", "/latest/api/token", {.body = "t"});
  aws.stub->reply("GET", std::string(kDocumentPath), {.body = "d"});
  aws.stub->reply("GET", std::string(kSignaturePath),
                  {.body = "a-long-signature-text", .hold_mid_body = true});
  const AssessmentGatheringParameters parameters;  // outlives the task
  auto out = aws.run.start(gather_aws_assessment(aws.gatherer, parameters, *aws.cache));
  ASSERT_TRUE(aws.run.run_until(
      [&] { return aws.stub->requests().size() == 3 && aws.run.clocks->pending_sleeps() >= 1; },
      "the signature request"));
  aws.run.clocks->advance(Duration::from_millis(199));
  for (int i = 0; i < 20; ++i) aws.run.io.poll();
  EXPECT_FALSE(out->has_value()) << "ended before its deadline";
  aws.run.clocks->advance(Duration::from_millis(1));
  ASSERT_TRUE(aws.run.run_until([&] { return out->has_value(); }, "the time-out"));
  EXPECT_FALSE((**out).ec2);
  auto lines = messages(logs);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_THAT(lines[0],
              HasSubstr("Failed to get AWS EC2 assessment: the metadata request timed out "
                        "after 200 ms"));
  EXPECT_THAT(lines[1], HasSubstr("Unable to get AWS EC2 assessment: Failed to get AWS EC2"));
  aws.stub->release();
  // Nothing was cached: once the gate opens the source is asked again.
  aws.run.clocks->advance(Duration::from_secs(1));
  aws.stub->reply("GET", std::string(kSignaturePath), {.body = "s"});
  auto again = aws.gather({});
  ASSERT_TRUE(again.ec2);
  EXPECT_EQ(again.ec2->instance_identity_document, "ZA==");
}

TEST(AwsEc2, OffAwsNothingIsAskedOrLogged) {
  testing::LogCapture logs(log::LevelFilter::Trace);
  Aws aws({{"AWS_DEFAULT_REGION", "us-east-1"},
           {"AWS_ACCESS_KEY_ID", "AKID"},
           {"AWS_SECRET_ACCESS_KEY", kSecret}},
          Model::Vm, true);  // both probes answered 404
  auto got = aws.gather(with_model(Model::Vm));
  EXPECT_EQ(got, AwsAssessment{});
  EXPECT_THAT(aws.targets(), ElementsAre("PUT /latest/api/token"));  // the probe alone
  for (const auto& line : logs.lines()) EXPECT_THAT(line, ::testing::Not(HasSubstr("AWS")));
}

// --- STS parameters -----------------------------------------------------------------------------

// The STS peer: botocore recomputes every signature it is sent.
struct StsPeer {
  testing::ChildProcess process;
  uint16_t port = 0;
  explicit StsPeer(std::vector<std::string> keys)
      : process([&] {
          std::vector<std::string> argv = {"/usr/bin/python3", KESTRO_TESTDATA_DIR "/sts_peer.py",
                                           "serve", "123456789012"};
          argv.insert(argv.end(), keys.begin(), keys.end());
          return argv;
        }()) {
    std::string seen = process.read_until("\n");
    auto at = seen.find("listening ");
    if (at == std::string::npos) throw std::runtime_error("the STS peer did not start: " + seen);
    port = static_cast<uint16_t>(std::stoi(seen.substr(at + 10)));
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port) + "/"; }

  // Sends the GetCallerIdentity request with `headers` as the control plane would, with `host`
  // as its Host header; gives the status and the reply's body.
  std::pair<unsigned, std::string> send(Driver& run, const TextMap& headers,
                                        const std::string& host) const {
    http::ClientSettings settings;
    settings.clocks = run.clocks;
    settings.proxy = http::ProxyMatcher();
    auto client = http::Client::create(std::move(settings));
    if (!client) throw std::runtime_error("no client");
    http::ClientRequest request;
    request.method = "POST";
    request.url = *url::Url::parse(url());
    request.keep_host = true;
    (void)request.headers.append("host", host);
    for (const auto& [name, value] : headers) (void)request.headers.append(name, value);
    request.body = std::string(kStsGetCallerIdentityBody);
    return run.finish(
        [](std::shared_ptr<http::Client> c,
           http::ClientRequest r) -> asio::awaitable<std::pair<unsigned, std::string>> {
          auto response = co_await c->send(std::move(r));
          if (!response) co_return std::pair<unsigned, std::string>{0, response.error().message()};
          auto text = co_await http::read_text(*response);
          co_return std::pair<unsigned, std::string>{response->head.status, text ? *text : ""};
        }(*client, std::move(request)));
  }
};

std::optional<StsGetCallerIdentityRequestParameters> run_sts(
    Aws& aws, std::optional<Model> model, AssessmentGatheringParameters parameters = {}) {
  parameters.agent_proxy_deployment_model = model;
  return aws.gather(parameters).sts_get_caller_identity;
}

std::vector<std::string> names(const TextMap& headers) {
  std::vector<std::string> out;
  for (const auto& [name, value] : headers) out.push_back(name);
  return out;
}

// The warnings of the lines.
std::vector<std::string> warnings(const testing::LogCapture& logs) {
  std::vector<std::string> out;
  for (auto& m : messages(logs))
    if (m.starts_with("WARN ")) out.push_back(m.substr(m.find(" - ") + 3));
  return out;
}

TEST(AwsSts, OnlyThreeDeploymentModelsSignTheRequest) {
  const Env keys = {{"AWS_DEFAULT_REGION", "us-east-1"},
                    {"AWS_ACCESS_KEY_ID", "AKID"},
                    {"AWS_SECRET_ACCESS_KEY", kSecret}};
  struct Case {
    std::optional<Model> model;
    bool signs;
  };
  for (auto c : {Case{std::nullopt, false}, Case{Model::Kubernetes, false},
                 Case{Model::VirtualAppliance, false}, Case{Model::Vm, true},
                 Case{Model::LambdaContainer, true}}) {
    testing::LogCapture logs(log::LevelFilter::Info);
    Aws aws(keys);
    auto got = run_sts(aws, c.model);
    EXPECT_EQ(got.has_value(), c.signs);
    EXPECT_THAT(aws.requests(), IsEmpty());  // keys from the environment: signed locally
    bool logged = false;
    for (auto& m : messages(logs)) logged = logged || m.find("STS") != std::string::npos;
    EXPECT_EQ(logged, c.signs);
  }
}

TEST(AwsSts, EnvironmentKeysSignWhatStsAccepts) {
  StsPeer peer({"AKIDENV:" + kSecret, "ASIAENV:" + kSecret + ":FQoGZXIvYXdzEXAMPLETOKEN"});
  struct Case {
    std::optional<std::string> token;
    std::vector<std::string> headers;
  };
  for (const auto& c : {Case{std::nullopt, {"authorization", "x-amz-date"}},
                        Case{"FQoGZXIvYXdzEXAMPLETOKEN",
                             {"authorization", "x-amz-date", "x-amz-security-token"}}}) {
    Env env = {{"AWS_DEFAULT_REGION", "eu-west-1"},
               {"AWS_REGION", "us-west-2"},  // plays no part
               {"AWS_ACCESS_KEY_ID", c.token ? "ASIAENV" : "AKIDENV"},
               {"AWS_SECRET_ACCESS_KEY", kSecret}};
    if (c.token) env["AWS_SESSION_TOKEN"] = *c.token;
    testing::LogCapture logs(log::LevelFilter::Trace);
    Aws aws(env);
    auto got = run_sts(aws, Model::Vm);
    ASSERT_TRUE(got);
    EXPECT_EQ(got->region, "eu-west-1");
    EXPECT_EQ(names(got->headers), c.headers);
    EXPECT_THAT(aws.requests(), IsEmpty());
    EXPECT_EQ(logs.text().find(kSecret), std::string::npos);

    // The control plane's replay is accepted as it is, and refused with any part changed.
    const std::string host = "sts.eu-west-1.amazonaws.com";
    auto [status, body] = peer.send(aws.run, got->headers, host);
    EXPECT_EQ(status, 200u) << body;
    EXPECT_THAT(body, HasSubstr("<Account>123456789012</Account>"));
    struct Tamper {
      const char* name;
      std::function<void(TextMap&, std::string&)> change;
      std::string code;
    };
    const std::vector<Tamper> tampers = {
        {"signature",
         [](TextMap& h, std::string&) {
           std::string& a = h["authorization"];
           a.back() = a.back() == '0' ? '1' : '0';
         },
         "SignatureDoesNotMatch"},
        {"date",
         [](TextMap& h, std::string&) {
           h["x-amz-date"][14] = h["x-amz-date"][14] == '0' ? '1' : '0';
         },
         "SignatureDoesNotMatch"},
        {"host", [](TextMap&, std::string& hh) { hh = "sts.us-east-1.amazonaws.com"; },
         "SignatureDoesNotMatch"},
        {"token", [](TextMap& h, std::string&) { h["x-amz-security-token"] = "other"; },
         "InvalidClientTokenId"},
    };
    for (const auto& t : tampers) {
      TextMap headers = got->headers;
      std::string h = host;
      t.change(headers, h);
      auto [refused, reply] = peer.send(aws.run, headers, h);
      EXPECT_EQ(refused, 403u) << t.name;
      EXPECT_THAT(reply, HasSubstr("<Code>" + t.code + "</Code>")) << t.name;
    }
  }
}

TEST(AwsSts, IncompleteEnvironmentKeysGiveWayToTheInstanceRole) {
  StsPeer peer({"ASIAROLE:role-secret:role-token"});
  testing::LogCapture logs(log::LevelFilter::Trace);
  // AWS_REGION alone does not complete the environment's keys.
  Aws aws({{"AWS_REGION", "us-east-1"},
           {"AWS_ACCESS_KEY_ID", "AKID"},
           {"AWS_SECRET_ACCESS_KEY", kSecret}});
  aws.stub->reply("PUT", "/latest/api/token", {.body = "tok-9"});
  aws.stub->reply("GET", kRegionPath, {.body = "ap-south-1"});
  aws.stub->reply("GET", kCredentialsPath, {.body = "role-a"});
  aws.stub->reply(
      "GET", kCredentialsPath + "/role-a",
      {.body = R"({"Code":"Success","AccessKeyId":"ASIAROLE","SecretAccessKey":)"
               R"("role-secret","Token":"role-token","Expiration":"2026-03-01T06:00:00Z"})"});
  auto got = run_sts(aws, Model::LambdaContainer);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->region, "ap-south-1");
  EXPECT_EQ(got->headers.at("x-amz-security-token"), "role-token");
  EXPECT_THAT(aws.targets(),
              ElementsAre("PUT /latest/api/token", "GET " + kRegionPath, "GET " + kCredentialsPath,
                          "GET " + kCredentialsPath + "/role-a"));
  for (const auto& r : aws.requests()) {
    if (r.method == "GET") {
      EXPECT_EQ(r.header("x-aws-ec2-metadata-token"), "tok-9");
    }
  }
  auto [status, body] = peer.send(aws.run, got->headers, "sts.ap-south-1.amazonaws.com");
  EXPECT_EQ(status, 200u) << body;
  EXPECT_EQ(logs.text().find("role-secret"), std::string::npos);
  EXPECT_EQ(logs.text().find("role-token"), std::string::npos);
}

TEST(AwsSts, InstanceRoleFailures) {
  struct Case {
    const char* name;
    std::string credentials;  // the role's document; empty: the region request fails
    std::string reason;
  };
  const std::vector<Case> cases = {
      {"no token member", R"({"AccessKeyId":"A","SecretAccessKey":"s3cr3t"})",
       "Unable to extract field from JSON."},
      {"token not a string", R"({"AccessKeyId":"A","SecretAccessKey":"s3cr3t","Token":null})",
       "Unable to extract field from JSON."},
      {"not an object", R"(["s3cr3t"])", "Unable to extract field from JSON."},
      {"not JSON", R"({"AccessKeyId":"A","SecretAccessKey":"s3cr3t")",
       "EOF while parsing an object at line 1 column 45"},
      {"region refused", "",
       "Non-success status code (404) while accessing metadata URL: http://{}" + kRegionPath},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::LogCapture logs(log::LevelFilter::Trace);
    Aws aws;
    aws.stub->reply("PUT", "/latest/api/token", {.body = "t"});
    if (!c.credentials.empty()) {
      aws.stub->reply("GET", kRegionPath, {.body = "us-east-1"});
      aws.stub->reply("GET", kCredentialsPath, {.body = "r"});
      aws.stub->reply("GET", kCredentialsPath + "/r", {.body = c.credentials});
    }
    EXPECT_FALSE(run_sts(aws, Model::Vm));
    EXPECT_THAT(warnings(logs),
                ElementsAre("Unable to get AWS STS request parameters: Unable to generate AWS STS "
                            "GetCallerIdentity request parameters: " +
                            fmt::format(fmt::runtime(c.reason), aws.stub->host())));
    EXPECT_EQ(logs.text().find("s3cr3t"), std::string::npos);
    // The gate is closed for a second, silently.
    size_t sent = aws.requests().size();
    logs.clear();
    EXPECT_FALSE(run_sts(aws, Model::Vm));
    EXPECT_EQ(aws.requests().size(), sent);
    EXPECT_THAT(logs.lines(), IsEmpty());
  }
}

TEST(AwsSts, EcsFargateContainerCredentials) {
  const std::string document =
      R"({"RoleArn":"arn:aws:iam::1:role/r","AccessKeyId":"ASIAECS","SecretAccessKey":"ecs-s3cr3t",)"
      R"("Token":"ecs-token","Expiration":"2026-03-01T06:00:00Z"})";
  const std::string no_token =
      R"({"RoleArn":"r","AccessKeyId":"AKIAECS","SecretAccessKey":"ecs-s3cr3t","Token":null,)"
      R"("Expiration":"e"})";
  const std::string prefix =
      "Unable to get AWS STS request parameters: Unable to generate AWS STS GetCallerIdentity "
      "request parameters: No metadata for STS role attestation found in ECS Fargate. Reason: ";
  struct Case {
    const char* name;
    std::optional<std::string> relative, full, region, default_region;
    std::string reply;  // the body at /relative and /full
    std::vector<std::string> targets;
    std::optional<std::string> region_used;  // none: fails with `warning`
    std::string warning;
    bool token = true;
  };
  const std::vector<Case> cases = {
      {"relative wins",
       "/v2/creds?id=1",
       "http://{}/full",
       "eu-north-1",
       "us-east-1",
       document,
       {"GET /v2/creds?id=1"},
       "eu-north-1",
       ""},
      {"full alone",
       std::nullopt,
       "http://{}/full",
       std::nullopt,
       "us-east-1",
       document,
       {"GET /full"},
       "us-east-1",
       ""},
      {"null token",
       "/c",
       std::nullopt,
       "us-east-2",
       std::nullopt,
       no_token,
       {"GET /c"},
       "us-east-2",
       "",
       false},
      {"neither location",
       std::nullopt,
       std::nullopt,
       "us-east-1",
       std::nullopt,
       document,
       {},
       std::nullopt,
       "Neither AWS_CONTAINER_CREDENTIALS_RELATIVE_URI nor AWS_CONTAINER_CREDENTIALS_FULL_URI is "
       "set)"},
      {"no region",
       "/c",
       std::nullopt,
       std::nullopt,
       std::nullopt,
       document,
       {"GET /c"},
       std::nullopt,
       "No AWS region found in environment)"},
      {"endpoint refuses",
       "/missing",
       std::nullopt,
       "us-east-1",
       std::nullopt,
       document,
       {"GET /missing"},
       std::nullopt,
       "Non-success status code (404) while accessing metadata URL: http://{}/missing)"},
      {"a string document",
       "/c",
       std::nullopt,
       "us-east-1",
       std::nullopt,
       "\"ecs-s3cr3t\"",
       {"GET /c"},
       std::nullopt,
       "invalid type: string, expected struct EcsContainerCredentials at line 1 column 12)"},
      {"missing member",
       "/c",
       std::nullopt,
       "us-east-1",
       std::nullopt,
       R"({"AccessKeyId":"A","SecretAccessKey":"ecs-s3cr3t","Expiration":"e"})",
       {"GET /c"},
       std::nullopt,
       "missing field `RoleArn` at line 1 column 67)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::LogCapture logs(log::LevelFilter::Trace);
    // Environment keys are not used under Fargate.
    Aws aws({{"AWS_DEFAULT_REGION", "us-east-1"},
             {"AWS_ACCESS_KEY_ID", "AKID"},
             {"AWS_SECRET_ACCESS_KEY", kSecret}});
    auto fill = [&](const std::optional<std::string>& s) -> std::optional<std::string> {
      if (!s) return s;
      return fmt::format(fmt::runtime(*s), aws.stub->host());
    };
    aws.stub->reply("GET", "/v2/creds?id=1", {.body = c.reply});
    aws.stub->reply("GET", "/full", {.body = c.reply});
    aws.stub->reply("GET", "/c", {.body = c.reply});
    AssessmentGatheringParameters parameters;
    parameters.aws_environment_vars.aws_container_credentials_relative_url = c.relative;
    parameters.aws_environment_vars.aws_container_credentials_full_url = fill(c.full);
    parameters.aws_environment_vars.aws_region = c.region;
    parameters.aws_environment_vars.aws_default_region = c.default_region;
    auto got = run_sts(aws, Model::EcsFargate, parameters);
    EXPECT_EQ(aws.targets(), c.targets);
    for (const auto& r : aws.requests()) EXPECT_EQ(r.header("authorization"), "");
    if (c.region_used) {
      ASSERT_TRUE(got);
      EXPECT_EQ(got->region, *c.region_used);
      EXPECT_EQ(got->headers.contains("x-amz-security-token"), c.token);
      EXPECT_THAT(got->headers.at("authorization"), HasSubstr(c.token ? "ASIAECS/" : "AKIAECS/"));
      EXPECT_THAT(warnings(logs), IsEmpty());
    } else {
      EXPECT_FALSE(got);
      EXPECT_THAT(warnings(logs), ElementsAre(prefix + *fill(c.warning)));
    }
    EXPECT_EQ(logs.text().find("ecs-s3cr3t"), std::string::npos);
  }
}

TEST(AwsSts, SignedParametersAreKeptFor840Seconds) {
  Aws aws({{"AWS_DEFAULT_REGION", "us-east-1"},
           {"AWS_ACCESS_KEY_ID", "AKID"},
           {"AWS_SECRET_ACCESS_KEY", kSecret}});
  auto first = run_sts(aws, Model::Vm);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->headers.at("x-amz-date"), "20260301T000000Z");
  aws.run.clocks->advance(Duration::from_secs(839));
  EXPECT_EQ(run_sts(aws, Model::Vm), first);
  aws.run.clocks->advance(Duration::from_secs(1));  // expires now: still fresh
  EXPECT_EQ(run_sts(aws, Model::Vm), first);
  aws.run.clocks->advance(Duration::from_secs(1));
  auto second = run_sts(aws, Model::Vm);
  ASSERT_TRUE(second);
  EXPECT_EQ(second->headers.at("x-amz-date"), "20260301T001401Z");
  EXPECT_NE(second->headers.at("authorization"), first->headers.at("authorization"));
}

// --- ECS and Lambda (switched off in the step) ---------------------------------------------------

TEST(AwsEcs, MetadataDocumentsAsBase64) {
  testing::LogCapture logs(log::LevelFilter::Info);
  Aws aws;
  aws.stub->reply("GET", "/v4/c1", {.body = "abc"});
  aws.stub->reply("GET", "/v4/c1/task", {.body = R"({"Cluster":"x"})"});
  AssessmentGatheringParameters parameters;
  parameters.aws_environment_vars.ecs_container_metadata_uri =
      "http://" + aws.stub->host() + "/v4/c1";

  // The step never asks the ECS source.
  EXPECT_FALSE(aws.gather(parameters).ecs);
  EXPECT_THAT(aws.requests(), IsEmpty());

  auto got = aws.run.finish(gather_ecs_metadata(*aws.gatherer, *aws.cache, parameters));
  ASSERT_TRUE(got && *got);
  EXPECT_EQ(**got, (AwsEcsMetadata{"YWJj", encode_base64(R"({"Cluster":"x"})")}));
  EXPECT_THAT(aws.targets(), ElementsAre("GET /v4/c1", "GET /v4/c1/task"));
  for (const auto& r : aws.requests()) EXPECT_EQ(r.header("x-aws-ec2-metadata-token"), "");
  EXPECT_THAT(messages(logs),
              ElementsAre("INFO kestro_assessment::gather - Getting AWS ECS metadata.",
                          "INFO kestro_assessment::aws - Getting AWS ECS assessment."));
  // Cached for an hour.
  aws.run.clocks->advance(Duration::from_secs(3600));
  auto cached = aws.run.finish(gather_ecs_metadata(*aws.gatherer, *aws.cache, parameters));
  ASSERT_TRUE(cached && *cached);
  EXPECT_EQ(**cached, **got);
  EXPECT_EQ(aws.requests().size(), 2u);
}

TEST(AwsEcs, Failures) {
  struct Case {
    const char* name;
    std::string uri;
    std::vector<std::string> targets;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"empty URI",
       "",
       {},
       "Failed to get AWS ECS assessment: ECS container metadata URI is empty"},
      {"container refused",
       "http://{}/gone",
       {"GET /gone"},
       "Failed to get AWS ECS assessment: Non-success status code (404) while accessing metadata "
       "URL: http://{}/gone"},
      {"task refused",
       "http://{}/v4/c1",
       {"GET /v4/c1", "GET /v4/c1/task"},
       "Failed to get AWS ECS assessment: Non-success status code (404) while accessing metadata "
       "URL: http://{}/v4/c1/task"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::LogCapture logs(log::LevelFilter::Warn);
    Aws aws;
    aws.stub->reply("GET", "/v4/c1", {.body = "abc"});
    AssessmentGatheringParameters parameters;
    parameters.aws_environment_vars.ecs_container_metadata_uri =
        fmt::format(fmt::runtime(c.uri), aws.stub->host());
    auto got = aws.run.finish(gather_ecs_metadata(*aws.gatherer, *aws.cache, parameters));
    ASSERT_TRUE(got);
    ASSERT_FALSE(*got);
    std::string error = fmt::format(fmt::runtime(c.error), aws.stub->host());
    EXPECT_EQ(got->error().message(), error);
    EXPECT_EQ(aws.targets(), c.targets);
    EXPECT_THAT(warnings(logs), ElementsAre(error));
  }
}

TEST(AwsLambda, FunctionArnWithTheAccountStsReports) {
  StsPeer peer({"AKIDLAMBDA:" + kSecret, "ASIALAMBDA:" + kSecret + ":lambda-token"});
  struct Case {
    const char* name;
    Env env;
    std::optional<std::string> arn;  // none: fails with `error`
    std::string error;
  };
  const Env base = {{"AWS_LAMBDA_FUNCTION_NAME", "f"},   {"AWS_LAMBDA_FUNCTION_VERSION", "$LATEST"},
                    {"AWS_REGION", "us-east-1"},         {"AWS_DEFAULT_REGION", "eu-west-1"},
                    {"AWS_ACCESS_KEY_ID", "AKIDLAMBDA"}, {"AWS_SECRET_ACCESS_KEY", kSecret}};
  auto with = [&](Env changes, std::vector<std::string> removed = {}) {
    Env env = base;
    for (auto& [k, v] : changes) env[k] = v;
    for (auto& k : removed) env.erase(k);
    return env;
  };
  const std::vector<Case> cases = {
      {"latest", base, "arn:aws:lambda:us-east-1:123456789012:function:f", ""},
      {"version", with({{"AWS_LAMBDA_FUNCTION_VERSION", "7"}}),
       "arn:aws:lambda:us-east-1:123456789012:function:f:7", ""},
      {"default region", with({}, {"AWS_REGION"}),
       "arn:aws:lambda:eu-west-1:123456789012:function:f", ""},
      {"session token",
       with({{"AWS_ACCESS_KEY_ID", "ASIALAMBDA"}, {"AWS_SESSION_TOKEN", "lambda-token"}}),
       "arn:aws:lambda:us-east-1:123456789012:function:f", ""},
      {"no name", with({}, {"AWS_LAMBDA_FUNCTION_NAME"}), std::nullopt,
       "environment variable not found"},
      {"no version", with({}, {"AWS_LAMBDA_FUNCTION_VERSION"}), std::nullopt,
       "environment variable not found"},
      {"no region", with({}, {"AWS_REGION", "AWS_DEFAULT_REGION"}), std::nullopt,
       "environment variable not found"},
      {"wrong secret", with({{"AWS_SECRET_ACCESS_KEY", "not-the-secret"}}), std::nullopt,
       "STS refused GetCallerIdentity with status 403 (SignatureDoesNotMatch)"},
      {"unknown key", with({{"AWS_ACCESS_KEY_ID", "AKIDOTHER"}}), std::nullopt,
       "STS refused GetCallerIdentity with status 403 (InvalidClientTokenId)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::LogCapture logs(log::LevelFilter::Trace);
    Aws aws(c.env);
    aws.gatherer->sts_url = peer.url();
    EXPECT_FALSE(aws.gather({}).lambda);  // the step never asks the Lambda source
    auto got = aws.run.finish(gather_lambda_info(*aws.gatherer, *aws.cache));
    ASSERT_TRUE(got);
    if (c.arn) {
      ASSERT_TRUE(*got) << got->error().message();
      EXPECT_EQ((*got)->arn, *c.arn);
    } else {
      ASSERT_FALSE(*got);
      EXPECT_EQ(got->error().message(), c.error);
    }
    EXPECT_EQ(logs.text().find(kSecret), std::string::npos);
  }
}

}  // namespace
}  // namespace kestro::assessment
