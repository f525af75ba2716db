// DirectiveFetcher's failure records: a request without a destination, and each way the
// directive resolution fails, answered at once or awaited. The exchange always goes on; only
// severity, reason and the log line tell the failures apart.

#include "proxy/filters/directive_fetcher.hpp"

#include <gtest/gtest.h>

#include "proxy/exchange/error.hpp"
#include "proxy/testing/directives.hpp"
#include "proxy/testing/filter_exchange.hpp"

namespace kestro::proxy::filters {
namespace {

using testing::Recorded;

// Answers every request with one result, at once or only when awaited.
class OneAnswer final : public DirectiveResolving {
 public:
  OneAnswer(Result<directive::AgentProxyDirective> answer, bool at_once)
      : answer_(std::move(answer)), at_once_(at_once) {}
  boost::asio::awaitable<Result<directive::AgentProxyDirective>> resolve(
      ExchangeContext&, const directive::DirectiveRequest& request) override {
    ++awaited;
    target = request.connection_info.target_host;
    co_return answer_;
  }
  std::optional<Result<directive::AgentProxyDirective>> resolve_now(
      const ExchangeContext&, const directive::DirectiveRequest& request) override {
    if (!at_once_) return std::nullopt;
    target = request.connection_info.target_host;
    return answer_;
  }

  int awaited = 0;
  std::string target;

 private:
  Result<directive::AgentProxyDirective> answer_;
  bool at_once_;
};

Recorded with_reason(EventSeverity severity, std::optional<std::string> reason) {
  Recorded r;
  r.severity = severity;
  r.reason = std::move(reason);
  return r;
}

struct Case {
  std::string name;
  std::vector<std::pair<std::string, std::string>> headers;
  Result<directive::AgentProxyDirective> answer;
  Recorded expected;
  std::vector<std::string> logged;  // warnings and errors
  bool directive_set;
};

TEST(DirectiveFetcher, RecordsEachFailureWithItsSeverityReasonAndLogLine) {
  const std::vector<std::pair<std::string, std::string>> host{{"host", "api.test:8443"}};
  const std::vector<Case> cases = {
      {"no host header",
       {},
       testing::make_directive(),
       testing::severity_only(EventSeverity::Warning),
       {"ERROR Could not build directive req for /: Missing host Header!"},
       false},
      {"a directive that does not parse",
       host,
       fail(DirectiveError::CannotParseDirective, "missing field `id`"),
       with_reason(EventSeverity::Error, "Kestro: Unable to parse directive."),
       {"ERROR Unable to parse directive: missing field `id`"},
       false},
      {"a credential the directive cannot get",
       host,
       fail(DirectiveError::CannotGetCredential, "no credential"),
       with_reason(EventSeverity::Error, "Kestro: Unable to fetch directive credential."),
       {"ERROR Unable to fetch directive credential: no credential"},
       false},
      {"a directive for another host",
       host,
       fail(DirectiveError::DirectiveHostMismatch, "other.test is not api.test"),
       with_reason(EventSeverity::Error,
                   "Kestro: Directive host doesn't match original host: other.test is not "
                   "api.test."),
       {"ERROR other.test is not api.test"},
       false},
      {"no directive",
       host,
       fail(DirectiveError::CannotGetDirective, "gRPC status UNAVAILABLE"),
       testing::severity_only(EventSeverity::Warning),
       {},
       false},
      {"a failure of another component",
       host,
       fail(ProxyError::Start, "broken"),
       testing::severity_only(EventSeverity::Warning),
       {},
       false},
      {"a directive", host, testing::make_directive(), Recorded{}, {}, true},
      {"a directive carrying its error severity",
       host,
       testing::make_directive({.extra = R"(,"error":{"message":"m","severity":"warning"})"}),
       testing::severity_only(EventSeverity::Warning),
       {},
       true},
  };
  for (const Case& c : cases) {
    for (bool at_once : {true, false}) {
      SCOPED_TRACE(c.name + (at_once ? ", answered at once" : ", awaited"));
      auto resolver = std::make_shared<OneAnswer>(c.answer, at_once);
      DirectiveFetcher filter(resolver);
      testing::FilterExchange exchange;
      exchange.request("http://api.test:8443/", c.headers);
      exchange.context.request.headers = c.headers;
      testing::ProblemLog log;
      exchange.run(filter);
      EXPECT_EQ(exchange.recorded(), c.expected);
      EXPECT_EQ(log.lines(), c.logged);
      EXPECT_EQ(exchange.context.resolved.directive != nullptr, c.directive_set);
      if (c.headers.empty()) {
        EXPECT_EQ(exchange.context.resolved.request, nullptr);
        continue;
      }
      ASSERT_NE(exchange.context.resolved.request, nullptr);
      EXPECT_EQ(resolver->target, "api.test");
      EXPECT_EQ(resolver->awaited, at_once ? 0 : 1);
    }
  }
}

TEST(DirectiveFetcher, AnExchangeWithADirectiveAlreadyIsLeftAlone) {
  auto resolver = std::make_shared<OneAnswer>(
      fail(DirectiveError::CannotParseDirective, "never asked"), /*at_once=*/false);
  DirectiveFetcher filter(resolver);
  testing::FilterExchange exchange;
  exchange.context.set_directive(testing::make_directive());
  exchange.request("http://api.test/", {{"host", "api.test"}});
  exchange.context.request.headers = {{"host", "api.test"}};
  exchange.run(filter);
  EXPECT_EQ(exchange.recorded(), Recorded{});
  EXPECT_EQ(resolver->awaited, 0);
}

}  // namespace
}  // namespace kestro::proxy::filters
