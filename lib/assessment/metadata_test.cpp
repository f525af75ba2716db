// Metadata requests and platform determination against a loopback metadata stub, on fake clocks:
// no request ever leaves this machine.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <optional>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "assessment/metadata.hpp"
#include "assessment/metadata_driver.hpp"
#include "assessment/platform_detection.hpp"
#include "testing/fake_clocks.hpp"
#include "testing/log_capture.hpp"
#include "testing/metadata_stub.hpp"

namespace kestro::assessment {
namespace {

namespace asio = boost::asio;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using testing::MetadataStub;
using Reply = MetadataStub::Reply;

constexpr std::string_view kAzureProbe = "/metadata/instance?api-version=2021-02-01";

using Driver = testing::MetadataDriver;

http::ClientRequest get(const std::string& host, std::string_view target) {
  http::ClientRequest request;
  request.url = *url::Url::parse("http://" + host + std::string(target));
  return request;
}

TEST(MetadataRequests, TheTokenRequestAndThePathRead) {
  auto stub = MetadataStub::start();
  stub->reply("PUT", "/latest/api/token", {.body = "tok-123\n"});
  stub->reply("GET", "/latest/dynamic/instance-identity/document", {.body = "{\"a\":1}"});
  Driver run;
  auto token = run.finish(run.client->fetch_imds_token(stub->host()));
  ASSERT_TRUE(token) << format_error_chain(token.error());
  EXPECT_EQ(*token, "tok-123\n");  // as the body holds it
  auto document = run.finish(run.client->fetch_imds_path(
      stub->host(), "/latest/dynamic/instance-identity/document", "tok-123", 100));
  ASSERT_TRUE(document);
  EXPECT_EQ(*document, "{\"a\":1}");

  auto requests = stub->requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].method, "PUT");
  EXPECT_EQ(requests[0].target, "/latest/api/token");
  EXPECT_EQ(requests[0].header("X-aws-ec2-metadata-token-ttl-seconds"), "120");
  EXPECT_EQ(requests[1].method, "GET");
  EXPECT_EQ(requests[1].header("X-aws-ec2-metadata-token"), "tok-123");
  for (const auto& request : requests) EXPECT_EQ(request.header("proxy-authorization"), "");
}

TEST(MetadataRequests, BadInputIsRefusedBeforeAnythingIsSent) {
  auto stub = MetadataStub::start();
  Driver run;
  auto bad_token = run.finish(run.client->fetch_imds_path(stub->host(), "/x", "tok\n", 100));
  ASSERT_FALSE(bad_token);
  EXPECT_EQ(bad_token.error().message(), "failed to parse header value");
  auto bad_host = run.finish(run.client->fetch_imds_token("bad host"));
  ASSERT_FALSE(bad_host);
  auto bad_path_host = run.finish(run.client->fetch_imds_path("bad host", "/x", "tok\n", 100));
  ASSERT_FALSE(bad_path_host);  // the address is checked before the token
  EXPECT_NE(bad_path_host.error().message(), "failed to parse header value");
  EXPECT_TRUE(stub->requests().empty());
}

TEST(MetadataRequests, StatusRedirectsAndDecoding) {
  struct Case {
    const char* name;
    Reply reply;
    Result<std::string> expected;
  };
  auto stub = MetadataStub::start();
  const std::string url = "http://" + stub->host() + "/item";
  const std::vector<Case> cases = {
      {"a redirect is not followed",
       {.status = 302, .header_lines = "Location: http://127.0.0.2/\r\n"},
       fail("Non-success status code (302) while accessing metadata URL: " + url)},
      {"not found",
       {.status = 404},
       fail("Non-success status code (404) while accessing metadata URL: " + url)},
      {"an empty body", {.status = 200}, std::string()},
      {"latin1 is windows-1252",
       {.header_lines = "Content-Type: text/plain; charset=ISO-8859-1\r\n", .body = "caf\xE9"},
       std::string("caf\xC3\xA9")},
      {"an unknown charset is UTF-8",
       {.header_lines = "Content-Type: text/plain; charset=nope\r\n", .body = "caf\xC3\xA9"},
       std::string("caf\xC3\xA9")},
      {"a UTF-8 byte order mark is removed", {.body = "\xEF\xBB\xBFok"}, std::string("ok")},
      {"a UTF-16LE mark wins over the charset",
       {.header_lines = "Content-Type: text/plain; charset=utf-8\r\n",
        .body = std::string("\xFF\xFEo\0k\0", 6)},
       std::string("ok")},
      {"malformed UTF-8 is replaced",
       {.body = "a\xFF"
                "b"},
       std::string("a\xEF\xBF\xBD"
                   "b")},
  };
  for (const Case& c : cases) {
    stub->reply("GET", "/item", c.reply);
    Driver run;
    auto got = run.finish(run.client->send_and_read_text(get(stub->host(), "/item"), 200, 4096));
    ASSERT_EQ(got.has_value(), c.expected.has_value()) << c.name;
    if (got)
      EXPECT_EQ(*got, *c.expected) << c.name;
    else
      EXPECT_EQ(got.error().message(), c.expected.error().message()) << c.name;
  }
  for (const auto& request : stub->requests()) EXPECT_EQ(request.target, "/item");  // no redirect
}

// Each reply is read up to its bound and no further: a body of exactly the bound is the reply, one
// byte more fails with the size error naming the bound.
TEST(MetadataRequests, RepliesOverTheirBoundAreRefused) {
  auto stub = MetadataStub::start();
  const std::string url = "http://" + stub->host() + "/item";
  struct Case {
    const char* name;
    Reply reply;
    Result<std::string> expected;
  };
  const std::vector<Case> cases = {
      {"at the bound", {.body = std::string(1024, 'a')}, std::string(1024, 'a')},
      {"a byte over",
       {.body = std::string(1025, 'a')},
       fail("the metadata reply is larger than 1024 bytes: " + url)},
      {"6 MiB",
       {.body = std::string(6 << 20, 'a')},
       fail("the metadata reply is larger than 1024 bytes: " + url)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    stub->reply("GET", "/item", c.reply);
    Driver run;
    auto got = run.finish(run.client->send_and_read_text(get(stub->host(), "/item"), 200, 1024));
    ASSERT_EQ(got.has_value(), c.expected.has_value());
    if (got) {
      EXPECT_EQ(*got, *c.expected);
    } else {
      EXPECT_EQ(got.error().message(), c.expected.error().message());
      EXPECT_TRUE(got.error().is(MetadataError::TooLarge));
    }
  }
  // The token's own bound.
  stub->reply("PUT", "/latest/api/token", {.body = std::string(kImdsTokenMaxBytes + 1, 't')});
  Driver run;
  auto token = run.finish(run.client->fetch_imds_token(stub->host()));
  ASSERT_FALSE(token);
  EXPECT_TRUE(token.error().is(MetadataError::TooLarge)) << token.error().message();
}

TEST(MetadataRequests, TheDeadlineCoversTheHeadAndTheBody) {
  struct Case {
    const char* name;
    Reply reply;
  };
  for (const Case& c : {Case{"a stalled head", {.body = "x", .hold_before_head = true}},
                        Case{"a stalled body", {.body = "0123456789", .hold_mid_body = true}}}) {
    SCOPED_TRACE(c.name);
    auto stub = MetadataStub::start();
    stub->reply("GET", "/slow", c.reply);
    Driver run;
    auto out = run.start(run.client->send_and_read_text(get(stub->host(), "/slow"), 200, 4096));
    ASSERT_TRUE(run.run_until([&] { return stub->requests().size() >= 1; }, "the request"));
    run.until_sleeping();
    run.clocks->advance(Duration::from_millis(199));
    run.io.restart();
    run.io.poll();
    EXPECT_FALSE(out->has_value()) << "ended before its deadline";
    run.clocks->advance(Duration::from_millis(1));
    ASSERT_TRUE(run.run_until([&] { return out->has_value(); }, "the time-out"));
    ASSERT_FALSE(**out);
    EXPECT_TRUE((**out).error().is(http::ClientError::Timeout));
    EXPECT_THAT((**out).error().message(), HasSubstr("timed out after 200 ms"));
  }
}

TEST(MetadataRequests, NothingListeningFailsWithTheClientsError) {
  Driver run;
  auto got = run.finish(run.client->fetch_imds_token("127.0.0.1:1"));
  ASSERT_FALSE(got);
  EXPECT_FALSE(got.error().is(http::ClientError::Timeout));
  EXPECT_TRUE(got.error().is(http::ClientError::Connect)) << got.error().message();
}

// --- platform determination ----------------------------------------------------------------------

struct Detection {
  std::unique_ptr<MetadataStub> stub = MetadataStub::start();
  Driver run;
  std::unique_ptr<CloudPlatformDetector> detector;

  explicit Detection(std::optional<types::AgentProxyDeploymentModel> model = std::nullopt) {
    detector = std::make_unique<CloudPlatformDetector>(
        run.client, MetadataEndpoints{stub->host(), stub->host()}, model);
  }
  bool is_aws() { return run.finish(detector->is_aws_platform()); }
  bool is_azure() { return run.finish(detector->is_azure_platform()); }
};

std::vector<std::string> detected_lines(const testing::LogCapture& logs) {
  std::vector<std::string> out;
  for (const auto& line : logs.lines())
    if (line.find("Detected") != std::string::npos) out.push_back(line);
  return out;
}

TEST(PlatformDetection, EachServiceAloneNamesItsPlatform) {
  {
    testing::LogCapture logs(log::LevelFilter::Info);
    Detection d;
    d.stub->reply("PUT", "/latest/api/token", {.body = "t"});
    EXPECT_TRUE(d.is_aws());
    EXPECT_FALSE(d.is_azure());
    EXPECT_THAT(detected_lines(logs),
                ElementsAre(::testing::AllOf(HasSubstr("INFO kestro_assessment::gather"),
                                             HasSubstr("- Detected AWS platform."))));
  }
  {
    testing::LogCapture logs(log::LevelFilter::Info);
    Detection d;
    d.stub->reply("GET", std::string(kAzureProbe), {.body = "{}"});
    EXPECT_TRUE(d.is_azure());
    EXPECT_FALSE(d.is_aws());
    EXPECT_THAT(detected_lines(logs), ElementsAre(HasSubstr("Detected Azure platform.")));
    auto requests = d.stub->requests();
    auto azure = std::find_if(requests.begin(), requests.end(),
                              [](const auto& r) { return r.method == "GET"; });
    ASSERT_NE(azure, requests.end());
    EXPECT_EQ(azure->header("Metadata"), "true");
  }
}

TEST(PlatformDetection, NeitherIsAskedAgainWithinAMinute) {
  testing::LogCapture logs(log::LevelFilter::Info);
  Detection d;  // both probes answered 404: they fail at once
  EXPECT_FALSE(d.is_aws());
  EXPECT_EQ(d.stub->requests().size(), 2u);
  d.run.clocks->advance(Duration::from_secs(60));  // exactly a minute: still current
  EXPECT_FALSE(d.is_azure());
  EXPECT_FALSE(d.is_aws());
  EXPECT_EQ(d.stub->requests().size(), 2u);
  d.run.clocks->advance(Duration::from_nanos(1));
  EXPECT_FALSE(d.is_aws());
  EXPECT_EQ(d.stub->requests().size(), 4u);
  EXPECT_TRUE(detected_lines(logs).empty());
}

TEST(PlatformDetection, WhenBothAnswerTheFirstWinsAndIsKept) {
  testing::LogCapture logs(log::LevelFilter::Info);
  Detection d;
  d.stub->reply("PUT", "/latest/api/token", {.body = "t"});
  d.stub->reply("GET", std::string(kAzureProbe), {.body = "{}"});
  bool aws = d.is_aws();
  bool azure = d.is_azure();
  EXPECT_NE(aws, azure);
  EXPECT_EQ(detected_lines(logs).size(), 1u);
  // A found platform is never probed again.
  size_t sent = d.stub->requests().size();
  d.run.clocks->advance(Duration::from_secs(3600));
  EXPECT_EQ(d.is_aws(), aws);
  EXPECT_EQ(d.stub->requests().size(), sent);
}

TEST(PlatformDetection, AStalledProbeIsCutAtItsDeadline) {
  Detection d;
  d.stub->reply("PUT", "/latest/api/token", {.hold_before_head = true});
  d.stub->reply("GET", std::string(kAzureProbe), {.status = 500});
  auto out = d.run.start(d.detector->is_aws_platform());
  ASSERT_TRUE(d.run.run_until([&] { return d.stub->requests().size() >= 2; }, "both probes"));
  d.run.until_sleeping();
  d.run.clocks->advance(Duration::from_millis(200));
  ASSERT_TRUE(d.run.run_until([&] { return out->has_value(); }, "the determination"));
  EXPECT_FALSE(**out);
}

TEST(PlatformDetection, AStalledProbeDoesNotHoldUpTheOthersTrueAnswer) {
  testing::LogCapture logs(log::LevelFilter::Info);
  Detection d;
  d.stub->reply("PUT", "/latest/api/token", {.hold_before_head = true});
  d.stub->reply("GET", std::string(kAzureProbe), {.body = "{}"});
  EXPECT_TRUE(d.is_azure());  // no time passes: the stalled AWS probe was cancelled
  EXPECT_THAT(detected_lines(logs), ElementsAre(HasSubstr("Detected Azure platform.")));
  EXPECT_EQ(d.run.clocks->pending_sleeps(), 0u);
}

TEST(PlatformDetection, FargateAndLambdaAreAwsWithoutAProbe) {
  for (auto model : {types::AgentProxyDeploymentModel::EcsFargate,
                     types::AgentProxyDeploymentModel::LambdaContainer}) {
    testing::LogCapture logs(log::LevelFilter::Info);
    Detection d(model);
    EXPECT_FALSE(d.is_azure());
    EXPECT_TRUE(d.is_aws());
    EXPECT_TRUE(d.stub->requests().empty());
    EXPECT_THAT(detected_lines(logs), ElementsAre(HasSubstr("Detected AWS platform.")));
  }
}

}  // namespace
}  // namespace kestro::assessment
