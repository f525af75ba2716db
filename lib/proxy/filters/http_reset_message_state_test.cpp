// HttpResetMessageState: the request side clears every failure record; the response side keeps
// the failure of an exchange the proxy answered itself (its event reports why) and clears any
// other.

#include "proxy/filters/http_reset_message_state.hpp"

#include <gtest/gtest.h>

#include "proxy/testing/filter_exchange.hpp"

namespace kestro::proxy::filters {
namespace {

using testing::Recorded;

TEST(HttpResetMessageState, KeepsOnlyTheFailureOfAProxyAnswer) {
  struct Case {
    std::string name;
    ChainSide side;
    bool answered_by_proxy;
    bool kept;
  };
  const std::vector<Case> cases = {
      {"request side", ChainSide::Request, false, false},
      {"request side after an answer", ChainSide::Request, true, false},
      {"response side", ChainSide::Response, false, false},
      {"response side after an answer", ChainSide::Response, true, true},
  };
  const auto exception = McpException(AccessPolicyExceptionCode::CredentialNotApplicable);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HttpResetMessageState filter(c.side);
    testing::FilterExchange exchange;
    record_event_failure(exchange.context, AccessPolicyExceptionCode::CredentialNotApplicable,
                         "refused", EventSeverity::Warning);
    exchange.context.event.outcome = EventOutcome::Error;
    exchange.context.event.reason_override = "override";
    exchange.context.event.answered_by_proxy = c.answered_by_proxy;
    exchange.run(filter);
    Recorded expected;
    if (c.kept) {
      expected = Recorded{
          EventSeverity::Warning, EventOutcome::Error, "refused", exception, {}, std::nullopt};
    }
    EXPECT_EQ(exchange.recorded(), expected);
    EXPECT_EQ(exchange.context.event.answered_by_proxy, c.kept);
    EXPECT_FALSE(exchange.context.event.reason_override);
  }
}

}  // namespace
}  // namespace kestro::proxy::filters
