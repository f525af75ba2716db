// QueryParametersInjector's failure records: a credential the resolution cannot give, and a
// request target that is no URL to put the parameters in.

#include "proxy/filters/query_parameters_injector.hpp"

#include <gtest/gtest.h>

#include "proxy/testing/directives.hpp"
#include "proxy/testing/fake_resolution.hpp"
#include "proxy/testing/filter_exchange.hpp"

namespace kestro::proxy::filters {
namespace {

using testing::failure;
using testing::Recorded;

struct Case {
  std::string name;
  std::string uri;  // the request's target
  std::shared_ptr<CredentialResolving> credentials;
  Recorded expected;
  std::string uri_after;
  std::vector<std::string> logged;  // warnings and errors
};

TEST(QueryParametersInjector, RecordsEachFailureWithItsExceptionReasonAndSeverity) {
  auto with_token =
      std::make_shared<testing::MapCredentials>(std::map<std::string, std::string>{{"TOKEN", "t"}});
  const auto unavailable = McpException(TavelApiExceptionCode::CredentialUnavailable);
  const std::vector<Case> cases = {
      {"a credential the resolution has not",
       "http://localhost/p?token=mine&a=1",
       std::make_shared<testing::MapCredentials>(std::map<std::string, std::string>{}),
       failure(unavailable, "Missing workload credential: TOKEN", EventSeverity::Error),
       "http://localhost/p?token=mine&a=1",
       {}},
      {"an unavailable resolution",
       "http://localhost/p?token=mine&a=1",
       unavailable_credential_resolution(),
       failure(unavailable, "Credential resolution is not available.", EventSeverity::Error),
       "http://localhost/p?token=mine&a=1",
       {}},
      {"a target without scheme and host",
       "/p?token=mine",
       with_token,
       failure(McpException(AccessPolicyExceptionCode::CredentialNotApplicable),
               "Could not parse URL for query replacement: relative URL without a base",
               EventSeverity::Error),
       "/p?token=mine",
       {"ERROR Could not parse URL for query replacement: relative URL without a base"}},
      {"written",
       "http://localhost/p?token=mine&a=1",
       with_token,
       testing::injected(),
       "http://localhost/p?token=t&a=1",
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    QueryParametersInjector filter(c.credentials);
    testing::FilterExchange exchange;
    exchange.context.set_directive(testing::make_directive(
        {.extra_target =
             R"(,"filters":{"inject":{"http":{"queryParameters":[{"token":"$TOKEN","action":"replace"}]}}})"}));
    exchange.request(c.uri, {{"host", "localhost"}});
    testing::ProblemLog log;
    exchange.run(filter);
    EXPECT_EQ(exchange.recorded(), c.expected);
    EXPECT_EQ(log.lines(), c.logged);
    ASSERT_TRUE(exchange.message.request);
    EXPECT_EQ(exchange.message.request->head.uri.to_string(), c.uri_after);
  }
}

}  // namespace
}  // namespace kestro::proxy::filters
