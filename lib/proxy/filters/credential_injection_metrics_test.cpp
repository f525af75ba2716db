// CredentialInjectionMetrics: an exchange with any failed injection step counts as "failure",
// one whose steps all succeeded as "success", one without injection not at all.

#include "proxy/filters/credential_injection_metrics.hpp"

#include <gtest/gtest.h>

#include "proxy/testing/filter_exchange.hpp"

namespace kestro::proxy::filters {
namespace {

TEST(CredentialInjectionMetrics, AnyFailedStepCountsTheExchangeAsAFailure) {
  struct Case {
    std::vector<bool> results;
    uint64_t success, failure;
  };
  const std::vector<Case> cases = {
      {{}, 0, 0},
      {{true}, 1, 0},
      {{true, true}, 1, 0},
      {{false}, 0, 1},
      {{true, false, true}, 0, 1},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(i);
    auto metrics = std::make_shared<ProxyMetrics>();
    CredentialInjectionMetrics filter(metrics);
    testing::FilterExchange exchange;
    exchange.context.event.injection_results = c.results;
    exchange.run(filter);
    EXPECT_EQ(metrics->credential_injections().value({"http", "success"}), c.success);
    EXPECT_EQ(metrics->credential_injections().value({"http", "failure"}), c.failure);
  }
}

}  // namespace
}  // namespace kestro::proxy::filters
