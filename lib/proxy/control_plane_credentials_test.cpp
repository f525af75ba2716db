// Credential resolution as the proxy assembles it: `ControlPlaneCredentials` over the real
// gathering run (`GatheringRun` with a gatherer cell over a loopback metadata stub).
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "assessment/host_sources.hpp"
#include "control_plane/fake_client.hpp"
#include "credentials/caches.hpp"
#include "proxy/assembly.hpp"
#include "proxy/assessment_gathering.hpp"
#include "proxy/testing/directives.hpp"
#include "testing/fake_clocks.hpp"
#include "testing/metadata_stub.hpp"
#include "testing/run_awaitable.hpp"

namespace kestro::proxy {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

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
  context.directive_request = directive::DirectiveRequest::make(
      boost::asio::ip::tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 50000),
      "db.example.com", 5432, "TCP", 8000);

  for (int i = 0; i < 2; ++i) {
    SCOPED_TRACE(i == 0 ? "asked of the control plane" : "from the credentials cache");
    auto resolved = kestro::testing::run_awaitable(
        resolution.resolve(context, *context.directive->server_workload.filters));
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

}  // namespace
}  // namespace kestro::proxy
