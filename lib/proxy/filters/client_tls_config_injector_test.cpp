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
  std::vector<std::string> logged;  // warnings and errors
};

TEST(ClientTlsConfigInjector, RecordsEachFailureWithItsExceptionReasonAndSeverity) {
  kestro::testing::TestCa ca;
  const auto leaf = ca.issue_for({"client.test"});
  const auto other = ca.issue_for({"other.test"});
  const auto not_applicable = McpException(AccessPolicyExceptionCode::CredentialNotApplicable);
  const std::vector<Case> cases = {
      {"a chain the resolution has not",
       std::nullopt,
       true,
       failure(McpException(TavelApiExceptionCode::CredentialUnavailable),
               "Missing workload credential: CHAIN", EventSeverity::Error),
       {"ERROR Variable resolution failed: Missing workload credential: CHAIN"}},
      {"no key pair",
       leaf.chain_pem,
       false,
       failure(not_applicable,
               "Proxy has no TLS key pair, but TLS certificate is provided by Kestro Cloud",
               EventSeverity::Warning),
       {"WARN Proxy has no TLS key pair, but TLS certificate is provided by Kestro Cloud"}},
      {"no PEM",
       "not a certificate",
       true,
       failure(not_applicable, "no certificate found in the certificate chain",
               EventSeverity::Error),
       {"ERROR Failed to build TLS ClientConfig: no certificate found in the certificate chain"}},
      {"a malformed PEM section",
       "-----BEGIN CERTIFICATE-----\nnot base64\n-----END CERTIFICATE-----\n",
       true,
       failure(not_applicable, "error:04800064:PEM routines::bad base64 decode",
               EventSeverity::Error),
       {"ERROR Invalid cert chain PEM: error:04800064:PEM routines::bad base64 decode"}},
      {"a leaf of another key",
       other.chain_pem,
       true,
       failure(not_applicable, "error:05800074:x509 certificate routines::key values mismatch",
               EventSeverity::Error),
       {"ERROR Failed to build TLS ClientConfig: error:05800074:x509 certificate "
        "routines::key values mismatch"}},
      {"built", leaf.chain_pem, true, testing::injected(), {}},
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
    testing::ProblemLog log;
    exchange.run(filter);
    EXPECT_EQ(log.lines(), c.logged);
    EXPECT_EQ(exchange.recorded(), c.expected);
    EXPECT_EQ(exchange.context.client_tls_config.has_value(),
              c.expected.outcome == EventOutcome::Modified);
  }
}

}  // namespace
}  // namespace kestro::proxy::filters
