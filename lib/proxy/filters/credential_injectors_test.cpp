// The five credential injectors in their chain order on one exchange whose directive asks each
// of them for work: what each records and logs when the credentials resolve, and when the
// resolution fails (every injector records the failure and logs it in its own words). One
// resolution serves them all.

#include <gtest/gtest.h>

#include "proxy/filters/body_injector.hpp"
#include "proxy/filters/client_tls_config_injector.hpp"
#include "proxy/filters/headers_injector.hpp"
#include "proxy/filters/query_parameters_injector.hpp"
#include "proxy/filters/signatory.hpp"
#include "proxy/testing/directives.hpp"
#include "proxy/testing/fake_resolution.hpp"
#include "proxy/testing/filter_exchange.hpp"
#include "testing/fake_clocks.hpp"
#include "testing/test_ca.hpp"

namespace kestro::proxy::filters {
namespace {

using testing::Recorded;

constexpr std::string_view kEveryInjection = R"(,"filters":{
    "connect":{"clientTlsAuthentication":{"certChain":"$CHAIN"}},
    "inject":{"http":{
      "headers":[{"x-api-key":"$API_KEY","action":"replace"}],
      "queryParameters":[{"token":"$TOKEN","action":"replace"}],
      "contentType":"application/json",
      "body":[{"value":"$SECRET","action":"replace","path":"auth.key"}],
      "signature":{"aws":{"version":"4","serviceName":"s3","region":"us-east-1",
                          "accessKeyId":"$AK","secretAccessKey":"$SK","sessionToken":"$ST"}}}}})";

FilterChain injectors(const std::shared_ptr<CredentialResolving>& credentials) {
  FilterChain chain;
  chain.push_back(std::make_unique<ClientTlsConfigInjector>(credentials));
  chain.push_back(std::make_unique<HeadersInjector>(credentials));
  chain.push_back(std::make_unique<QueryParametersInjector>(credentials));
  chain.push_back(std::make_unique<BodyInjector>(credentials));
  chain.push_back(
      std::make_unique<Signatory>(credentials, std::make_shared<kestro::testing::FakeClocks>()));
  return chain;
}

// Counts the resolutions it hands on.
class Counting final : public CredentialResolving {
 public:
  explicit Counting(std::shared_ptr<CredentialResolving> inner) : inner_(std::move(inner)) {}
  boost::asio::awaitable<Result<ResolvedCredentials>> resolve(
      const ExchangeContext& context, directive::AgentProxyDirectiveFilters filters) override {
    ++calls;
    co_return co_await inner_->resolve(context, std::move(filters));
  }
  int calls = 0;

 private:
  std::shared_ptr<CredentialResolving> inner_;
};

Recorded unavailable_five_times(std::string reason) {
  return Recorded{EventSeverity::Error,
                  EventOutcome::Passthrough,
                  std::move(reason),
                  McpException(TavelApiExceptionCode::CredentialUnavailable),
                  {false, false, false, false, false},
                  std::nullopt};
}

struct Case {
  std::string name;
  std::shared_ptr<CredentialResolving> credentials;
  Recorded expected;
  std::vector<std::string> logged;  // warnings and errors, in chain order
  std::string uri_after;
};

TEST(CredentialInjectors, EachRecordsAndLogsTheSharedResolutionInItsOwnWords) {
  kestro::testing::TestCa ca;
  const auto leaf = ca.issue_for({"client.test"});
  std::map<std::string, std::string> all{
      {"CHAIN", leaf.chain_pem}, {"API_KEY", "k"}, {"TOKEN", "t"}, {"SECRET", "s"},
      {"AK", "AKIDEXAMPLE"},     {"SK", "secret"}, {"ST", "token"}};
  auto without_token = all;
  without_token.erase("TOKEN");
  const std::string missing = "Missing workload credential: TOKEN";
  const std::string unavailable = "Credential resolution is not available.";
  const std::vector<Case> cases = {
      {"all resolved",
       std::make_shared<testing::MapCredentials>(all),
       Recorded{EventSeverity::Info,
                EventOutcome::Modified,
                std::nullopt,
                std::nullopt,
                {true, true, true, true, true},
                std::nullopt},
       {},
       "http://localhost/p?token=t"},
      {"one credential missing",
       std::make_shared<testing::MapCredentials>(without_token),
       unavailable_five_times(missing),
       {"ERROR Variable resolution failed: " + missing,
        "ERROR Resolve variables failed: " + missing, "ERROR Resolve variables failed: " + missing,
        "ERROR " + missing},
       "http://localhost/p?token=mine"},
      {"an unavailable resolution",
       unavailable_credential_resolution(),
       unavailable_five_times(unavailable),
       {"ERROR Variable resolution failed: " + unavailable,
        "ERROR Resolve variables failed: " + unavailable,
        "ERROR Resolve variables failed: " + unavailable, "ERROR " + unavailable},
       "http://localhost/p?token=mine"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto counting = std::make_shared<Counting>(c.credentials);
    FilterChain chain = injectors(counting);
    testing::FilterExchange exchange;
    exchange.context.set_directive(
        testing::make_directive({.extra_target = std::string(kEveryInjection)}));
    exchange.context.client_tls_key_pair = std::make_shared<ClientTlsKeyPair>(leaf.key_pem);
    exchange.request("http://localhost/p?token=mine",
                     {{"host", "localhost"}, {"content-type", "application/json"}},
                     R"({"auth":{"key":"mine"}})", "POST");
    testing::ProblemLog log;
    for (const auto& filter : chain) exchange.run(*filter);
    EXPECT_EQ(exchange.recorded(), c.expected);
    EXPECT_EQ(log.lines(), c.logged);
    ASSERT_TRUE(exchange.message.request);
    EXPECT_EQ(exchange.message.request->head.uri.to_string(), c.uri_after);
    EXPECT_EQ(exchange.context.client_tls_config.has_value(),
              c.expected.outcome == EventOutcome::Modified);
    EXPECT_EQ(counting->calls, 1) << "one resolution serves the five injectors";
  }
}

TEST(CredentialInjectors, ANewDirectiveIsResolvedAnew) {
  auto counting = std::make_shared<Counting>(std::make_shared<testing::MapCredentials>(
      std::map<std::string, std::string>{{"A", "first"}, {"B", "second"}}));
  HeadersInjector filter(counting);
  testing::FilterExchange exchange;
  exchange.request("http://localhost/", {{"host", "localhost"}});
  for (std::string_view variable : {"A", "B"}) {
    exchange.context.set_directive(testing::make_directive(
        {.extra_target = fmt::format(
             R"(,"filters":{{"inject":{{"http":{{"headers":[{{"x-key":"${}","action":"replace"}}]}}}}}})",
             variable)}));
    exchange.run(filter);
  }
  EXPECT_EQ(counting->calls, 2);
  EXPECT_EQ(exchange.message.request->head.headers.first("x-key"), "second");
}

}  // namespace
}  // namespace kestro::proxy::filters
