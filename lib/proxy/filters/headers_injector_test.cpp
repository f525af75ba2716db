// HeadersInjector's failure records: a credential the resolution cannot give, and each header
// the filter refuses to write ("Failed to inject header ..."), alone, together and beside a
// header it did write.

#include "proxy/filters/headers_injector.hpp"

#include <gtest/gtest.h>

#include "proxy/testing/directives.hpp"
#include "proxy/testing/fake_resolution.hpp"
#include "proxy/testing/filter_exchange.hpp"

namespace kestro::proxy::filters {
namespace {

using testing::failure;
using testing::Recorded;

directive::AgentProxyDirective with_headers(std::string_view headers) {
  return testing::make_directive(
      {.extra_target =
           fmt::format(R"(,"filters":{{"inject":{{"http":{{"headers":{}}}}}}})", headers)});
}

struct Case {
  std::string name;
  std::string headers;  // the directive's header filters
  std::map<std::string, std::string> credentials;
  Recorded expected;
  std::optional<std::string> api_key;  // the request's x-api-key afterwards
  std::vector<std::string> logged;     // warnings and errors
};

TEST(HeadersInjector, RecordsEachFailureWithItsExceptionReasonAndSeverity) {
  const auto not_applicable = McpException(AccessPolicyExceptionCode::CredentialNotApplicable);
  const std::vector<Case> cases = {
      {"a credential the resolution has not",
       R"([{"x-api-key":"$API_KEY","action":"replace"}])",
       {},
       failure(McpException(TavelApiExceptionCode::CredentialUnavailable),
               "Missing workload credential: API_KEY", EventSeverity::Error),
       "mine",
       {"ERROR Resolve variables failed: Missing workload credential: API_KEY"}},
      {"a value with a line break",
       R"([{"x-api-key":"$API_KEY","action":"replace"}])",
       {{"API_KEY", "key\r\nx-evil: 1"}},
       failure(not_applicable, "Failed to inject header x-api-key: failed to parse header value",
               EventSeverity::Error),
       "mine",
       {"ERROR Failed to inject header x-api-key: failed to parse header value"}},
      {"a value with a control character",
       R"([{"x-api-key":"$API_KEY","action":"replace"}])",
       {{"API_KEY", "key\x1b[0m"}},
       failure(not_applicable, "Failed to inject header x-api-key: failed to parse header value",
               EventSeverity::Error),
       "mine",
       {"ERROR Failed to inject header x-api-key: failed to parse header value"}},
      {"a name that is not a token",
       R"([{"x api key":"v","action":"replace"}])",
       {},
       failure(not_applicable, "Failed to inject header x api key: invalid HTTP header name",
               EventSeverity::Error),
       "mine",
       {"ERROR Failed to inject header x api key: invalid HTTP header name"}},
      {"two refusals, one reason",
       R"([{"x api key":"v","action":"replace"},{"x-api-key":"$API_KEY","action":"replace"}])",
       {{"API_KEY", "a\nb"}},
       failure(not_applicable,
               "Failed to inject header x api key: invalid HTTP header name; Failed to inject "
               "header x-api-key: failed to parse header value",
               EventSeverity::Error),
       "mine",
       {"ERROR Failed to inject header x api key: invalid HTTP header name",
        "ERROR Failed to inject header x-api-key: failed to parse header value"}},
      {"a refusal beside a header written",
       R"([{"x-api-key":"$API_KEY","action":"replace"},{"x-other":"a\u0001b","action":"replace"}])",
       {{"API_KEY", "fresh"}},
       failure(not_applicable, "Failed to inject header x-other: failed to parse header value",
               EventSeverity::Error, EventOutcome::Modified),
       "fresh",
       {"ERROR Failed to inject header x-other: failed to parse header value"}},
      {"all written",
       R"([{"x-api-key":"$API_KEY","action":"replace"}])",
       {{"API_KEY", "fresh"}},
       testing::injected(),
       "fresh",
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HeadersInjector filter(std::make_shared<testing::MapCredentials>(c.credentials));
    testing::FilterExchange exchange;
    exchange.context.set_directive(with_headers(c.headers));
    exchange.request("http://localhost/", {{"host", "localhost"}, {"x-api-key", "mine"}});
    testing::ProblemLog log;
    exchange.run(filter);
    EXPECT_EQ(exchange.recorded(), c.expected);
    EXPECT_EQ(log.lines(), c.logged);
    ASSERT_TRUE(exchange.message.request);
    auto key = exchange.message.request->head.headers.first("x-api-key");
    EXPECT_EQ(key ? std::optional<std::string>(*key) : std::nullopt, c.api_key);
  }
}

TEST(HeadersInjector, AnUnavailableResolutionIsRecordedAsTheCredentialMissing) {
  HeadersInjector filter(unavailable_credential_resolution());
  testing::FilterExchange exchange;
  exchange.context.set_directive(with_headers(R"([{"x-api-key":"v","action":"replace"}])"));
  exchange.request("http://localhost/", {{"host", "localhost"}});
  testing::ProblemLog log;
  exchange.run(filter);
  EXPECT_EQ(exchange.recorded(),
            failure(McpException(TavelApiExceptionCode::CredentialUnavailable),
                    "Credential resolution is not available.", EventSeverity::Error));
  EXPECT_EQ(log.lines(),
            std::vector<std::string>{
                "ERROR Resolve variables failed: Credential resolution is not available."});
  EXPECT_FALSE(exchange.message.request->head.headers.contains("x-api-key"));
}

}  // namespace
}  // namespace kestro::proxy::filters
