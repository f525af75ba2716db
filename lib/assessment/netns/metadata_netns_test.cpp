// The gathering run against the real metadata address, in a network namespace of its own whose
// only interface is the loopback one, with 169.254.169.254 on it (run_netns_test.sh sets that
// up). With NETNS_METADATA_STUB=1 a stub there serves an EC2 instance identity; without it
// nothing listens and every request fails at once. Outside such a namespace the tests skip:
// they must never reach a real metadata service.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <net/if.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <future>
#include <string>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "assessment/gathering_run.hpp"
#include "base/logging.hpp"
#include "testing/log_capture.hpp"
#include "testing/waiting.hpp"

namespace kestro::assessment {
namespace {

namespace asio = boost::asio;
using ::testing::HasSubstr;

// Whether this process sits in a namespace with no interface but "lo".
// (Asked of the kernel for this process's namespace: /sys/class/net shows the namespace sysfs
// was mounted in.)
bool loopback_only() {
  struct if_nameindex* names = if_nameindex();
  if (!names) return false;
  bool only_lo = true;
  for (auto* n = names; n->if_index != 0; ++n)
    only_lo = only_lo && std::string_view(n->if_name) == "lo";
  if_freenameindex(names);
  return only_lo;
}

std::string_view stub_mode() {
  const char* flag = std::getenv("NETNS_METADATA_STUB");
  return flag ? flag : "";
}
bool stub_expected() { return stub_mode() == "1"; }

// The resident set of this process now and at its peak, in KiB ("VmRSS" and "VmHWM").
std::pair<long, long> resident_kib() {
  std::ifstream status("/proc/self/status");
  std::string line;
  long now = 0;
  long peak = 0;
  while (std::getline(status, line)) {
    if (line.starts_with("VmRSS:")) now = std::atol(line.c_str() + 6);
    if (line.starts_with("VmHWM:")) peak = std::atol(line.c_str() + 6);
  }
  return {now, peak};
}

// The agent assessment of a process-wide-style gatherer at the built-in metadata address, and
// how long the run itself took (the client and the gatherer made before it).
AgentAssessment gather_at_the_metadata_address(std::chrono::milliseconds& took) {
  asio::io_context io;
  auto future = asio::co_spawn(
      io,
      // `took` is a parameter, kept in the coroutine frame (a capture would die with the lambda).
      [](std::chrono::milliseconds* took) -> asio::awaitable<AgentAssessment> {
        AssessmentGatheringParameters parameters;
        auto env = std::make_shared<cli::MapEnvironment>();
        // Named arguments: g++ 12 mishandles temporaries inside a co_await expression.
        MetadataEndpoints endpoints;
        auto client = MetadataClient::create(system_clocks());
        auto gatherer = co_await create_assessment_gatherer(parameters, endpoints, client, env);
        auto cache = AssessmentCache::create();
        auto started = std::chrono::steady_clock::now();
        AgentAssessment report =
            co_await gather_agent_assessment(cache, nullptr, gatherer, *env, parameters);
        *took = std::chrono::duration_cast<std::chrono::milliseconds>(
            std::chrono::steady_clock::now() - started);
        co_return report;
      }(&took),
      asio::use_future);
  // A deadline, not a measure: a sanitizer build on a busy machine takes seconds to make the
  // client (its trust store).
  io.run_for(::kestro::testing::kWaitLimit);
  if (future.wait_for(std::chrono::seconds(0)) != std::future_status::ready)
    throw std::runtime_error("the gathering run did not finish within 60 s");
  return future.get();
}

TEST(MetadataNetns, TheRunAtTheMetadataAddress) {
  if (!loopback_only()) GTEST_SKIP() << "not in a loopback-only network namespace";
  testing::LogCapture logs(log::LevelFilter::Info);
  std::chrono::milliseconds took{};
  AgentAssessment report = gather_at_the_metadata_address(took);
  std::string text;
  report.serialize(text);
  if (stub_mode() == "large") {
    // The 6 MiB document is refused at its bound, read no further, and kept nowhere.
    EXPECT_TRUE(!report.aws || !report.aws->ec2) << text.size();
    EXPECT_THAT(logs.text(), HasSubstr("the metadata reply is larger than 16384 bytes"));
    EXPECT_LT(text.size(), 16384u);
    auto [now, peak] = resident_kib();
    std::printf("resident after the run: %ld KiB, peak %ld KiB\n", now, peak);
    return;
  }
  if (stub_expected()) {
    ASSERT_TRUE(report.aws.has_value()) << logs.text();
    ASSERT_TRUE(report.aws->ec2.has_value());
    // The stub's document {"instanceId":"i-0netns"} in base64, and its signature.
    EXPECT_EQ(report.aws->ec2->instance_identity_document, "eyJpbnN0YW5jZUlkIjoiaS0wbmV0bnMifQ==");
    EXPECT_EQ(report.aws->ec2->instance_identity_document_signature, "netns-signature");
    EXPECT_THAT(logs.text(), HasSubstr("Detected AWS platform."));
  } else {
    EXPECT_EQ(text, R"({"agent_proxy_version":"1.35.6259","aws":null,"azure":null,"k8s":null,)"
                    R"("os":{"environment":{}},"kestroTavel":{"kerberos":null,"netIdentity":null},)"
                    R"("github":null,"gitlab":null,"gcp":null,"terraform":null,"oidc":null,)"
                    R"("version":"1.0.0"})");
    EXPECT_THAT(logs.text(), ::testing::Not(HasSubstr("Detected")));
    // Nothing listens: the probes fail at once, well inside their 200 ms and 50 ms limits.
    EXPECT_LT(took.count(), 2000) << "the run took " << took.count() << " ms";
  }
  std::printf("agent assessment (%lld ms): %s\n", static_cast<long long>(took.count()),
              text.c_str());
}

}  // namespace
}  // namespace kestro::assessment
