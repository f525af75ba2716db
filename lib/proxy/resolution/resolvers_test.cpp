#include "proxy/resolution/resolvers.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "control_plane/fake_client.hpp"
#include "proxy/testing/directives.hpp"
#include "proxy/testing/fixed_gathering.hpp"
#include "testing/fake_clocks.hpp"
#include "testing/log_capture.hpp"
#include "testing/run_awaitable.hpp"

namespace kestro::proxy {
namespace {

using ::testing::HasSubstr;
using Kind = DirectiveError;
using Op = kestro::testing::FakeControlPlaneClient::Op;
using testing::DirectiveSpec;
using testing::make_directive;

class ResolveDirective : public ::testing::Test {
 protected:
  std::shared_ptr<kestro::testing::FakeClocks> clocks =
      std::make_shared<kestro::testing::FakeClocks>();
  std::shared_ptr<kestro::testing::FakeControlPlaneClient> cp =
      std::make_shared<kestro::testing::FakeControlPlaneClient>();
  DirectiveResolver resolver{cp, credentials::make_directive_cache(clocks),
                             std::make_shared<proxy::testing::FixedAssessmentGathering>(), clocks};

  directive::DirectiveRequest request(std::string host = "localhost",
                                      uint16_t source_port = 50000) {
    return directive::DirectiveRequest::make(
        boost::asio::ip::tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), source_port),
        std::move(host), 443, "TCP", 8000);
  }
  Result<credentials::SharedDirective> resolve(const directive::DirectiveRequest& r) {
    return kestro::testing::run_awaitable(resolve_directive(r, std::nullopt, resolver, {}));
  }
  void answer(DirectiveSpec spec, std::optional<uint32_t> ttl) {
    cp->set_directive(controlplane::DirectiveAnswer{make_directive(spec), ttl});
  }
};

TEST_F(ResolveDirective, CachedDirectiveSkipsTheControlPlaneAndSourcePortIsIgnored) {
  answer({}, 300);
  kestro::testing::LogCapture logs(log::LevelFilter::Debug, clocks);
  auto first = resolve(request("localhost", 50000));
  ASSERT_TRUE(first) << first.error().message();
  EXPECT_THAT(logs.text(), HasSubstr("Getting directive."));
  logs.clear();
  auto second = resolve(request("localhost", 50001));
  ASSERT_TRUE(second);
  EXPECT_EQ((*second)->id, "dir-1");
  EXPECT_EQ(cp->calls(Op::GetDirective), 1u);
  // Both are the cache's one record: a tunnel keeps no copy of its own.
  EXPECT_EQ(first->get(), second->get());
  EXPECT_THAT(logs.text(), ::testing::Not(HasSubstr("Getting directive.")));
}

TEST_F(ResolveDirective, NotCachedWithoutTtlWithoutTenancyOrAfterExpiry) {
  answer({}, std::nullopt);
  ASSERT_TRUE(resolve(request()));
  ASSERT_TRUE(resolve(request()));
  EXPECT_EQ(cp->calls(Op::GetDirective), 2u);

  cp->reset_counts();
  answer({}, 0);  // expires at once: never returned
  ASSERT_TRUE(resolve(request()));
  ASSERT_TRUE(resolve(request()));
  EXPECT_EQ(cp->calls(Op::GetDirective), 2u);

  cp->reset_counts();
  answer({}, 60);
  ASSERT_TRUE(resolve(request()));
  clocks->advance(Duration::from_secs(59));
  ASSERT_TRUE(resolve(request()));
  EXPECT_EQ(cp->calls(Op::GetDirective), 1u);
  clocks->advance(Duration::from_secs(1));
  ASSERT_TRUE(resolve(request()));
  EXPECT_EQ(cp->calls(Op::GetDirective), 2u);
}

TEST_F(ResolveDirective, TenancyFailureFetchesEveryTimeAndWarnsEachTime) {
  answer({}, 300);
  cp->set_tenancy_error(Error("token store locked"));
  kestro::testing::LogCapture logs(log::LevelFilter::Warn, clocks);
  ASSERT_TRUE(resolve(request()));
  ASSERT_TRUE(resolve(request()));
  EXPECT_EQ(cp->calls(Op::GetDirective), 2u);
  auto lines = logs.lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_THAT(
      lines[0],
      HasSubstr("Unable to determine tenancy: Skipping directive caching: token store locked"));

  cp->set_tenancy(std::nullopt);  // none known: fetched silently, not cached
  logs.clear();
  ASSERT_TRUE(resolve(request()));
  ASSERT_TRUE(resolve(request()));
  EXPECT_EQ(cp->calls(Op::GetDirective), 4u);
  EXPECT_TRUE(logs.lines().empty());
}

TEST_F(ResolveDirective, ControlPlaneErrorsMapToTheirKinds) {
  cp->fail_next(Op::GetDirective,
                controlplane::ControlPlaneClientError::payload_parse_failure("bad at 1:2"));
  auto parse = resolve(request());
  ASSERT_FALSE(parse);
  EXPECT_TRUE(parse.error().is(Kind::CannotParseDirective));
  EXPECT_EQ(parse.error().message(), "bad at 1:2");
  // The client's failure is taken over, not wrapped: its text is not shown twice in the chain.
  EXPECT_EQ(format_error_chain(parse.error()), "bad at 1:2");

  cp->fail_next(Op::GetDirective, controlplane::ControlPlaneClientError::broken_channel());
  auto get = resolve(request());
  ASSERT_FALSE(get);
  EXPECT_TRUE(get.error().is(Kind::CannotGetDirective));
  EXPECT_EQ(get.error().message(),
            controlplane::ControlPlaneClientError::broken_channel().message());
  EXPECT_EQ(format_error_chain(get.error()),
            controlplane::ControlPlaneClientError::broken_channel().message());
}

TEST_F(ResolveDirective, MissingClientWorkloadIsLoggedButUsedAndCached) {
  DirectiveSpec spec;
  spec.id = "ctx-9";
  spec.client_workload.reset();
  answer(spec, 300);
  kestro::testing::LogCapture logs(log::LevelFilter::Debug, clocks);
  auto got = resolve(request());
  ASSERT_TRUE(got);
  EXPECT_THAT(logs.text(),
              HasSubstr("Failed to use tenant policy: No Client Workload! Context ID: ctx-9"));
  EXPECT_THAT(logs.text(), HasSubstr("Check the Agent Proxy and admin console configurations"));
  ASSERT_TRUE(resolve(request()));
  EXPECT_EQ(cp->calls(Op::GetDirective), 1u);

  spec.client_workload = R"({"name":"n","tls":true})";
  answer(spec, std::nullopt);
  resolver.cache = credentials::make_directive_cache(clocks);
  logs.clear();
  ASSERT_TRUE(resolve(request()));
  EXPECT_THAT(logs.text(),
              HasSubstr("Failed to use tenant policy: No Client Workload ID! Context ID: ctx-9"));
}

struct HostCase {
  std::string directive_host;
  std::string request_host;
  std::optional<Kind> error;
};

TEST_F(ResolveDirective, HostChecks) {
  std::string long_label(63, 'a');
  std::string name253 =
      long_label + "." + long_label + "." + long_label + "." + std::string(61, 'b');
  ASSERT_EQ(name253.size(), 253u);
  std::vector<HostCase> cases = {
      {"10.1.2.3", "10.1.2.3", std::nullopt},
      {"::1", "::1", std::nullopt},
      {"api-1.example.com", "api-1.example.com", std::nullopt},
      {name253, name253, std::nullopt},
      {name253 + "b", name253 + "b", Kind::CannotParseDirective},
      {"a_b.example", "a_b.example", Kind::CannotParseDirective},
      {"-a.example", "-a.example", Kind::CannotParseDirective},
      {"a-.example", "a-.example", Kind::CannotParseDirective},
      {"a..example", "a..example", Kind::CannotParseDirective},
      {"host:8443", "host:8443", Kind::CannotParseDirective},
      {"", "", Kind::CannotParseDirective},
      {"Localhost", "localhost", Kind::DirectiveHostMismatch},
      {"localhost", "other", Kind::DirectiveHostMismatch},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.directive_host);
    DirectiveSpec spec;
    spec.host = c.directive_host;
    answer(spec, std::nullopt);
    auto got = resolve(request(c.request_host));
    if (!c.error) {
      EXPECT_TRUE(got) << got.error().message();
      continue;
    }
    ASSERT_FALSE(got);
    EXPECT_TRUE(got.error().is(*c.error));
    if (*c.error == Kind::CannotParseDirective) {
      EXPECT_EQ(got.error().message(), "Invalid hostname " + c.directive_host);
    } else {
      EXPECT_EQ(got.error().message(), "Directive host '" + c.directive_host +
                                           "' does not match the original host '" + c.request_host +
                                           "'");
    }
  }
  DirectiveSpec no_endpoint;
  no_endpoint.host.reset();
  answer(no_endpoint, std::nullopt);
  EXPECT_TRUE(resolve(request("anything")));
}

}  // namespace
}  // namespace kestro::proxy
