// The Azure source and stage against a loopback metadata stub, on fake clocks.
#include "assessment/azure.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <set>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "assessment/metadata_driver.hpp"
#include "testing/fake_clocks.hpp"
#include "testing/log_capture.hpp"
#include "testing/metadata_stub.hpp"

namespace kestro::assessment {
namespace {

// A log line of `level` under `target` (with or without the task tag after it) holding `message`.
::testing::Matcher<std::string> LogLine(const std::string& level, const std::string& target,
                                        const std::string& message) {
  return ::testing::AllOf(::testing::HasSubstr(" " + level + " " + target + " "),
                          ::testing::HasSubstr("- " + message));
}

namespace asio = boost::asio;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using testing::MetadataStub;
using Model = types::AgentProxyDeploymentModel;

constexpr std::string_view kProbe = "/metadata/instance?api-version=2021-02-01";
constexpr std::string_view kDocument = "/metadata/attested/document?nonce=*";
const std::string kReply = R"({"encoding":"pkcs7","signature":"MIIx"})";

using Driver = testing::MetadataDriver;

std::string document_target(std::string_view nonce) {
  return "/metadata/attested/document?nonce=" + std::string(nonce) + "&api-version=2021-02-01";
}

size_t document_requests(const MetadataStub& stub) {
  size_t n = 0;
  for (const auto& request : stub.requests())
    if (request.target.starts_with("/metadata/attested/")) ++n;
  return n;
}

TEST(AzureNonce, TenDigitsWithoutALeadingZeroAndTheUrlThatCarriesIt) {
  std::set<std::string> seen;
  for (int i = 0; i < 10000; ++i) {
    std::string nonce = generate_azure_nonce();
    ASSERT_EQ(nonce.size(), 10u) << nonce;
    ASSERT_NE(nonce[0], '0') << nonce;
    for (char c : nonce) ASSERT_TRUE(c >= '0' && c <= '9') << nonce;
    seen.insert(nonce);
  }
  EXPECT_GT(seen.size(), 9990u);  // 10000 draws out of 9e9 values hardly ever repeat
  EXPECT_EQ(azure_attested_document_path("169.254.169.254", "1234567890"),
            "http://169.254.169.254/metadata/attested/document?nonce=1234567890"
            "&api-version=2021-02-01");
  EXPECT_EQ(azure_attested_document_path("127.0.0.1:8080", "9999999999"),
            "http://127.0.0.1:8080" + document_target("9999999999"));
}

TEST(AzureFetch, TheDocumentCarriesTheNonceThatWasSent) {
  auto stub = MetadataStub::start();
  stub->reply("GET", std::string(kDocument), {.body = kReply});
  Driver run;
  testing::LogCapture logs(log::LevelFilter::Info);
  AzureMetadataGatherer source(run.client, stub->host());
  auto first = run.finish(source.fetch_azure_metadata());
  auto second = run.finish(source.fetch_azure_metadata());
  ASSERT_TRUE(first) << format_error_chain(first.error());
  ASSERT_TRUE(second);
  EXPECT_EQ(first->attested_document.attested_metadata,
            (AzureAttestedMetadataResponse{"pkcs7", "MIIx"}));
  EXPECT_NE(first->attested_document.nonce, second->attested_document.nonce);

  auto requests = stub->requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].method, "GET");
  EXPECT_EQ(requests[0].target, document_target(first->attested_document.nonce));
  EXPECT_EQ(requests[1].target, document_target(second->attested_document.nonce));
  EXPECT_EQ(requests[0].header("metadata"), "true");
  EXPECT_EQ(requests[0].body, "");
  EXPECT_THAT(logs.lines(), ::testing::Contains(LogLine("INFO", "kestro_assessment::azure",
                                                        "Getting Azure assessment.")));

  Assessments report;
  report.agent_assessment.azure = *first;
  EXPECT_THAT(AgentAssessment::to_json_string(report),
              HasSubstr(R"("azure":{"attested_document":{"encoding":"pkcs7","signature":"MIIx",)"
                        R"("nonce":")" +
                        first->attested_document.nonce + "\"}}"));
}

TEST(AzureFetch, ReplyFormsAndFailures) {
  struct Case {
    const char* name;
    MetadataStub::Reply reply;
    std::optional<AzureAttestedMetadataResponse> expected;
    std::string error;  // a part of the failure's text
  };
  const Case cases[] = {
      {"object and a line feed", {.body = kReply + "\n"}, {{"pkcs7", "MIIx"}}, ""},
      {"extra members dropped",
       {.body = R"({"x":[1],"signature":"s","encoding":"e","y":null})"},
       {{"e", "s"}},
       ""},
      {"array form", {.body = R"(["e","s"])"}, {{"e", "s"}}, ""},
      {"trailing text", {.body = kReply + "x"}, std::nullopt, "trailing"},
      {"no signature", {.body = R"({"encoding":"e"})"}, std::nullopt, "missing field `signature`"},
      {"signature not text",
       {.body = R"({"encoding":"e","signature":1})"},
       std::nullopt,
       "invalid type"},
      {"duplicate member",
       {.body = R"({"encoding":"e","encoding":"f","signature":"s"})"},
       std::nullopt,
       "duplicate field"},
      {"not found",
       {.status = 404},
       std::nullopt,
       "Non-success status code (404) while accessing "
       "metadata URL: http://127.0.0.1:"},
      {"server error", {.status = 500}, std::nullopt, "Non-success status code (500)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto stub = MetadataStub::start();
    stub->reply("GET", std::string(kDocument), c.reply);
    Driver run;
    AzureMetadataGatherer source(run.client, stub->host());
    auto got = run.finish(source.fetch_azure_metadata());
    if (c.expected) {
      ASSERT_TRUE(got) << format_error_chain(got.error());
      EXPECT_EQ(got->attested_document.attested_metadata, *c.expected);
    } else {
      ASSERT_FALSE(got);
      EXPECT_THAT(format_error_chain(got.error()), HasSubstr(c.error));
    }
  }
  Driver run;
  AzureMetadataGatherer bad(run.client, "bad host");
  EXPECT_FALSE(run.finish(bad.fetch_azure_metadata()));
}

TEST(AzureFetch, AReplyLaterThanFiftyMillisecondsIsATimeOut) {
  auto stub = MetadataStub::start();
  stub->reply("GET", std::string(kDocument), {.body = kReply, .hold_before_head = true});
  Driver run;
  AzureMetadataGatherer source(run.client, stub->host());
  auto out = run.start(source.fetch_azure_metadata());
  ASSERT_TRUE(run.run_until([&] { return stub->requests().size() >= 1; }, "the request"));
  ASSERT_TRUE(run.run_until([&] { return run.clocks->pending_sleeps() >= 1; }, "the deadline"));
  run.clocks->advance(Duration::from_millis(49));
  run.io.restart();
  run.io.poll();
  EXPECT_FALSE(out->has_value()) << "ended before its deadline";
  run.clocks->advance(Duration::from_millis(1));
  ASSERT_TRUE(run.run_until([&] { return out->has_value(); }, "the time-out"));
  ASSERT_FALSE(**out);
  EXPECT_TRUE((**out).error().is(http::ClientError::Timeout));
  EXPECT_THAT((**out).error().message(), HasSubstr("timed out after 50 ms"));
}

// The stage with its collaborators: a detector, the source and its gate over one stub.
struct Stage {
  std::unique_ptr<MetadataStub> stub = MetadataStub::start();
  Driver run;
  std::shared_ptr<AssessmentCache> cache = AssessmentCache::create(run.clocks);
  RwLocked<RetryBackoff> gate{std::make_unique<RetryBackoff>(run.clocks)};
  AzureMetadataGatherer source{run.client, stub->host()};
  std::optional<Model> model = Model::Vm;
  std::unique_ptr<CloudPlatformDetector> detector;

  void on_azure() {
    stub->reply("GET", std::string(kProbe), {.body = "{}"});
    stub->reply("GET", std::string(kDocument), {.body = kReply});
  }
  std::optional<AzureAttestedDocument> gather() {
    if (!detector)
      detector = std::make_unique<CloudPlatformDetector>(
          run.client, MetadataEndpoints{stub->host(), stub->host()}, model);
    return run.finish(gather_azure_assessment(model, *detector, source, gate, *cache));
  }
};

TEST(AzureStage, DeploymentModelAndPlatformGates) {
  struct Case {
    std::optional<Model> model;
    bool azure;     // the stub answers the Azure probe
    bool gathered;  // a document comes back
  };
  const Case cases[] = {
      {std::nullopt, true, false},
      {Model::EcsFargate, true, false},
      {Model::LambdaContainer, true, false},
      {Model::Vm, true, true},
      {Model::Kubernetes, true, true},
      {Model::VirtualAppliance, true, true},
      {Model::Vm, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.model ? static_cast<int>(*c.model) : -1) +
                 (c.azure ? " on Azure" : " elsewhere"));
    Stage s;
    s.model = c.model;
    if (c.azure)
      s.on_azure();
    else
      s.stub->reply("GET", std::string(kDocument), {.body = kReply});
    testing::LogCapture logs(log::LevelFilter::Trace);
    auto got = s.gather();
    EXPECT_EQ(got.has_value(), c.gathered);
    if (!c.gathered) {
      EXPECT_EQ(document_requests(*s.stub), 0u);
      EXPECT_THAT(logs.text(), ::testing::Not(HasSubstr("Azure")));
    }
    // Models that exclude Azure start no determination: nothing reaches the stub at all.
    if (!c.model || *c.model == Model::EcsFargate || *c.model == Model::LambdaContainer) {
      EXPECT_THAT(s.stub->requests(), IsEmpty());
    }
  }
}

TEST(AzureStage, ADocumentIsReusedForAnHourWithItsNonce) {
  Stage s;
  s.on_azure();
  testing::LogCapture logs(log::LevelFilter::Info);
  auto first = s.gather();
  ASSERT_TRUE(first);
  EXPECT_THAT(logs.lines(), ::testing::Contains(LogLine("INFO", "kestro_assessment::gather",
                                                        "Getting Azure assessment.")));
  EXPECT_THAT(logs.lines(), ::testing::Contains(LogLine("INFO", "kestro_assessment::azure",
                                                        "Getting Azure assessment.")));
  EXPECT_EQ(document_requests(*s.stub), 1u);

  s.run.clocks->advance(Duration::from_secs(3600));  // the expiry itself is still fresh
  logs.clear();
  auto cached = s.gather();
  ASSERT_TRUE(cached);
  EXPECT_EQ(*cached, *first);
  EXPECT_EQ(document_requests(*s.stub), 1u);
  EXPECT_THAT(logs.lines(), IsEmpty());

  s.run.clocks->advance(Duration::from_secs(1));
  auto fresh = s.gather();
  ASSERT_TRUE(fresh);
  EXPECT_EQ(document_requests(*s.stub), 2u);
  EXPECT_NE(fresh->attested_document.nonce, first->attested_document.nonce);
  EXPECT_EQ(s.stub->requests().back().target, document_target(fresh->attested_document.nonce));
}

TEST(AzureStage, AFailureIsLoggedOnceAndTheGateSpacesTheRetries) {
  Stage s;
  s.stub->reply("GET", std::string(kProbe), {.body = "{}"});
  s.stub->reply("GET", std::string(kDocument), {.status = 404});
  testing::LogCapture logs(log::LevelFilter::Error);
  EXPECT_FALSE(s.gather());
  ASSERT_EQ(logs.lines().size(), 1u);
  EXPECT_THAT(logs.lines()[0],
              LogLine("ERROR", "kestro_assessment",
                      "Unable to get Azure attested document: "
                      "Non-success status code (404) while accessing metadata URL: "));
  EXPECT_EQ(document_requests(*s.stub), 1u);

  // Within the first second no request and no line.
  s.run.clocks->advance(Duration::from_millis(999));
  EXPECT_FALSE(s.gather());
  EXPECT_EQ(document_requests(*s.stub), 1u);
  EXPECT_EQ(logs.lines().size(), 1u);

  // The next attempt fails too: the delay doubles.
  s.run.clocks->advance(Duration::from_millis(1));
  EXPECT_FALSE(s.gather());
  EXPECT_EQ(document_requests(*s.stub), 2u);
  EXPECT_EQ(logs.lines().size(), 2u);
  s.run.clocks->advance(Duration::from_millis(1999));
  EXPECT_FALSE(s.gather());
  EXPECT_EQ(document_requests(*s.stub), 2u);

  // Then one that succeeds, is stored and resets the gate.
  s.stub->reply("GET", std::string(kDocument), {.body = kReply});
  s.run.clocks->advance(Duration::from_millis(1));
  auto got = s.gather();
  ASSERT_TRUE(got);
  EXPECT_EQ(document_requests(*s.stub), 3u);
  EXPECT_EQ(s.gather(), got);  // from the cache
  EXPECT_EQ(document_requests(*s.stub), 3u);
  auto delay = s.run.finish([](RwLocked<RetryBackoff>& gate) -> asio::awaitable<Duration> {
    auto read = co_await gate.read();
    co_return read->current_delay();
  }(s.gate));
  EXPECT_EQ(delay, Duration::from_secs(1));
}

}  // namespace
}  // namespace kestro::assessment
