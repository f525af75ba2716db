// ClientTlsConfigInjector's failure records: a chain the resolution cannot give, a proxy without
// its key pair, and chains that are no PEM or do not carry the proxy's key. No failure leaves a
// client certificate for the upstream connection. The end line follows every configuration that
// was tried, built or refused, and no earlier end.

#include "proxy/filters/client_tls_config_injector.hpp"

#include <gtest/gtest.h>

#include "proxy/testing/directives.hpp"
#include "proxy/testing/fake_resolution.hpp"
#include "proxy/testing/filter_exchange.hpp"
#include "testing/log_capture.hpp"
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
  bool ends;                        // "ClientTlsConfigInjector filter end." is written
};

// The warnings and errors as "LEVEL message", and whether the end line was written.
std::pair<std::vector<std::string>, bool> read_log(const kestro::testing::LogCapture& logs) {
  std::vector<std::string> problems;
  bool ended = false;
  for (const std::string& line : logs.lines()) {
    const size_t level = line.find(' ') + 1;
    const size_t message = line.find(" - ");
    if (level == 0 || message == std::string::npos) continue;
    const std::string name = line.substr(level, line.find(' ', level) - level);
    const std::string text = line.substr(message + 3);
    if (name == "WARN" || name == "ERROR") problems.push_back(name + " " + text);
    if (text == "ClientTlsConfigInjector filter end.") ended = true;
  }
  return {problems, ended};
}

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
       {"ERROR Variable resolution failed: Missing workload credential: CHAIN"},
       false},
      {"no key pair",
       leaf.chain_pem,
       false,
       failure(not_applicable,
               "Proxy has no TLS key pair, but TLS certificate is provided by Kestro Cloud",
               EventSeverity::Warning),
       {"WARN Proxy has no TLS key pair, but TLS certificate is provided by Kestro Cloud"},
       false},
      {"no PEM",
       "not a certificate",
       true,
       failure(not_applicable, "no certificate found in the certificate chain",
               EventSeverity::Error),
       {"ERROR Failed to build TLS ClientConfig: no certificate found in the certificate chain"},
       true},
      {"a malformed PEM section",
       "-----BEGIN CERTIFICATE-----\nnot base64\n-----END CERTIFICATE-----\n",
       true,
       failure(not_applicable, "error:04800064:PEM routines::bad base64 decode",
               EventSeverity::Error),
       {"ERROR Invalid cert chain PEM: error:04800064:PEM routines::bad base64 decode"},
       true},
      {"a leaf of another key",
       other.chain_pem,
       true,
       failure(not_applicable, "error:05800074:x509 certificate routines::key values mismatch",
               EventSeverity::Error),
       {"ERROR Failed to build TLS ClientConfig: error:05800074:x509 certificate "
        "routines::key values mismatch"},
       true},
      {"built", leaf.chain_pem, true, testing::injected(), {}, true},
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
    kestro::testing::LogCapture logs(log::LevelFilter::Debug);
    exchange.run(filter);
    const auto [problems, ended] = read_log(logs);
    EXPECT_EQ(problems, c.logged);
    EXPECT_EQ(ended, c.ends);
    EXPECT_EQ(exchange.recorded(), c.expected);
    EXPECT_EQ(exchange.context.client_tls_config.has_value(),
              c.expected.outcome == EventOutcome::Modified);
  }
}

}  // namespace
}  // namespace kestro::proxy::filters
