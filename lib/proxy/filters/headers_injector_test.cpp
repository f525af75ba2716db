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

// 100,000 replace filters (more than a directive read from text may hold, so made in place):
// every one is set, a name given twice keeps the later value, the request's own values of an
// injected name are gone and its other headers stay, in one run of the filter.
TEST(HeadersInjector, AHundredThousandFiltersAreAllSet) {
  auto directive = with_headers(R"([{"x-h0":"$V","action":"replace"}])");
  auto& filters = std::get<directive::AgentProxyDirectiveFiltersInjectHTTP>(
                      directive.server_workload.filters->inject.content)
                      .header_filters;
  filters.clear();
  constexpr size_t kCount = 100000;
  for (size_t i = 0; i < kCount; ++i) {
    filters.push_back(
        {fmt::format("X-H{}", i % 90000), fmt::format("v{}", i), types::InjectAction::Replace});
  }
  filters.push_back({"X-Api-Key", "$V", types::InjectAction::Replace});
  HeadersInjector filter(std::make_shared<testing::MapCredentials>(
      std::map<std::string, std::string>{{"V", "fresh"}}));
  testing::FilterExchange exchange;
  exchange.context.set_directive(std::move(directive));
  exchange.request("http://localhost/", {{"host", "localhost"},
                                         {"x-api-key", "mine"},
                                         {"x-h5", "client"},
                                         {"X-API-KEY", "mine2"},
                                         {"accept", "*/*"}});
  exchange.run(filter);
  EXPECT_EQ(exchange.recorded(), testing::injected());
  const http::HeaderMap& headers = exchange.message.request->head.headers;
  ASSERT_EQ(headers.size(), 3 + 90000u);
  // The request's own headers first, in their places, then the new names in filter order.
  EXPECT_EQ(headers.entries()[0].name, "host");
  EXPECT_EQ(headers.entries()[1].name, "x-api-key");
  EXPECT_EQ(headers.entries()[1].value, "fresh");
  EXPECT_EQ(headers.entries()[2].name, "x-h5");
  EXPECT_EQ(headers.entries()[2].value, "v90005");
  EXPECT_EQ(headers.entries()[3].name, "accept");
  size_t at = 4;
  for (size_t n = 0; n < 90000; ++n) {
    if (n == 5) continue;
    SCOPED_TRACE(n);
    ASSERT_LT(at, headers.size());
    const http::HeaderEntry& entry = headers.entries()[at++];
    EXPECT_EQ(entry.name, fmt::format("x-h{}", n));
    EXPECT_EQ(entry.value, fmt::format("v{}", n < kCount - 90000 ? n + 90000 : n));
    EXPECT_TRUE(entry.sensitive);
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
