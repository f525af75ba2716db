// ClientTlsConfigInjector's failure records: a chain the resolution cannot give, a proxy without
// its key pair, and chains that are no PEM or do not carry the proxy's key. No failure leaves a
// client certificate for the upstream connection.

#include "proxy/filters/client_tls_config_injector.hpp"

#include <gtest/gtest.h>

#include "proxy/testing/directives.hpp"
#include "proxy/testing/fake_resolution.hpp"
#include "proxy/testing/filter_exchange.hpp"
#include "testing/test_ca.hpp"

namespace kestro::proxy::filters {
namespace {

using testing::failure;
using testing::Recorded;

struct Case {
  std::string name;
  std::optional<std::string> chain;  // the credential's value; none: not resolvable
  bool key_pair;
  Recorded expected;
};

TEST(ClientTlsConfigInjector, RecordsEachFailureWithItsExceptionReasonAndSeverity) {
  kestro::testing::TestCa ca;
  const auto leaf = ca.issue_for({"client.test"});
  const auto other = ca.issue_for({"other.test"});
  const auto not_applicable = McpException(AccessPolicyExceptionCode::CredentialNotApplicable);
  const std::vector<Case> cases = {
      {"a chain the resolution has not", std::nullopt, true,
       failure(McpException(TavelApiExceptionCode::CredentialUnavailable),
               "Missing workload credential: CHAIN", EventSeverity::Error)},
      {"no key pair", leaf.chain_pem, false,
       failure(not_applicable,
               "Proxy has no TLS key pair, but TLS certificate is provided by Kestro Cloud",
               EventSeverity::Warning)},
      {"no PEM", "not a certificate", true,
       failure(not_applicable, "no certificate found in the certificate chain",
               EventSeverity::Error)},
      {"a leaf of another key", other.chain_pem, true,
       failure(not_applicable, "error:05800074:x509 certificate routines::key values mismatch",
               EventSeverity::Error)},
      {"built", leaf.chain_pem, true, testing::injected()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::map<std::string, std::string> values;
    if (c.chain) values["CHAIN"] = *c.chain;
    ClientTlsConfigInjector filter(std::make_shared<testing::MapCredentials>(values));
    testing::FilterExchange exchange;
    exchange.context.set_directive(testing::make_directive(
        {.extra_target =
             R"(,"filters":{"inject":{"http":{}},"connect":{"clientTlsAuthentication":{"certChain":"$CHAIN"}}})"}));
    if (c.key_pair) {
      exchange.context.client_tls_key_pair = std::make_shared<ClientTlsKeyPair>(leaf.key_pem);
    }
    exchange.request("https://localhost/", {{"host", "localhost"}});
    exchange.run(filter);
    EXPECT_EQ(exchange.recorded(), c.expected);
    EXPECT_EQ(exchange.context.client_tls_config.has_value(),
              c.expected.outcome == EventOutcome::Modified);
  }
}

}  // namespace
}  // namespace kestro::proxy::filters
