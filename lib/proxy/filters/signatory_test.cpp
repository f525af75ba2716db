// Signatory's failure records: the resolution failing, a resolution that loses the signature,
// and credentials left unresolved. The request always comes back
// to the message, its tool's signature untouched on failure.

#include "proxy/filters/signatory.hpp"

#include <gtest/gtest.h>

#include "proxy/filters/http_inject.hpp"
#include "proxy/testing/directives.hpp"
#include "proxy/testing/fake_resolution.hpp"
#include "proxy/testing/filter_exchange.hpp"
#include "testing/fake_clocks.hpp"

namespace kestro::proxy::filters {
namespace {

using testing::failure;
using testing::Recorded;

constexpr std::string_view kToolSignature =
    "AWS4-HMAC-SHA256 Credential=AKIDTOOL/20261215/us-east-1/s3/aws4_request, "
    "SignedHeaders=host, Signature=0000";

// Resolves every variable, then drops the signature settings.
class LosesSignature final : public CredentialResolving {
 public:
  boost::asio::awaitable<Result<ResolvedCredentials>> resolve(
      const ExchangeContext&, directive::AgentProxyDirectiveFilters filters) override {
    http_inject_of(filters)->signature.reset();
    co_return ResolvedCredentials{std::move(filters), std::nullopt};
  }
};

struct Case {
  std::string name;
  std::shared_ptr<CredentialResolving> credentials;
  std::vector<std::pair<std::string, std::string>> headers;
  Recorded expected;
  std::vector<std::string> logged;  // warnings and errors
};

TEST(Signatory, RecordsEachFailureWithItsExceptionReasonAndSeverity) {
  const std::map<std::string, std::string> all{
      {"AK", "AKIDEXAMPLE"}, {"SK", "secret"}, {"ST", "token"}};
  const auto unavailable = McpException(TavelApiExceptionCode::CredentialUnavailable);
  const auto not_applicable = McpException(AccessPolicyExceptionCode::CredentialNotApplicable);
  const std::vector<Case> cases = {
      {"an unavailable resolution",
       unavailable_credential_resolution(),
       {},
       failure(unavailable, "Credential resolution is not available.", EventSeverity::Error),
       {"ERROR Credential resolution is not available."}},
      {"the signature lost in resolution",
       std::make_shared<LosesSignature>(),
       {},
       failure(not_applicable, "Signature information is missing after resolving variables",
               EventSeverity::Error),
       {"ERROR Signature information is missing after resolving variables"}},
      {"a credential the resolution has not",
       std::make_shared<testing::MapCredentials>(
           std::map<std::string, std::string>{{"AK", "AKIDEXAMPLE"}, {"ST", "token"}}),
       {},
       failure(
           unavailable,
           "Unresolved variables found during signing: Aws { version: V4, service_name: \"s3\", "
           "region: \"us-east-1\", access_key_id: Resolved(**REDACTED**), "
           "secret_access_key: Unresolved($SK), session_token: Resolved(**REDACTED**) }",
           EventSeverity::Error),
       {"ERROR Unresolved variables found during signing: Aws { version: V4, service_name: "
        "\"s3\", region: \"us-east-1\", access_key_id: Resolved(**REDACTED**), "
        "secret_access_key: Unresolved($SK), session_token: Resolved(**REDACTED**) }"}},
      {"signed", std::make_shared<testing::MapCredentials>(all), {}, testing::injected(), {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Signatory filter(c.credentials, std::make_shared<kestro::testing::FakeClocks>());
    testing::FilterExchange exchange;
    exchange.context.set_directive(testing::make_directive(
        {.extra_target = R"(,"filters":{"inject":{"http":{"signature":{"aws":{
            "version":"4","serviceName":"s3","region":"us-east-1",
            "accessKeyId":"$AK","secretAccessKey":"$SK","sessionToken":"$ST"}}}}})"}));
    auto headers = c.headers;
    headers.emplace_back("host", "localhost");
    headers.emplace_back("authorization", std::string(kToolSignature));
    exchange.request("http://localhost/bucket/key", headers);
    testing::ProblemLog log;
    exchange.run(filter);
    EXPECT_EQ(exchange.recorded(), c.expected);
    EXPECT_EQ(log.lines(), c.logged);
    ASSERT_TRUE(exchange.message.request) << "the request comes back";
    auto authorization = exchange.message.request->head.headers.first("authorization");
    if (c.expected.outcome == EventOutcome::Modified) {
      EXPECT_NE(authorization, kToolSignature) << "signed anew";
    } else {
      EXPECT_EQ(authorization, kToolSignature) << "the tool's signature untouched";
    }
  }
}

}  // namespace
}  // namespace kestro::proxy::filters
