// HostHeaderChecker's refusals: each answered by the proxy with its status, reason and severity
// Error, the request gone; a Host it accepts leaves the exchange as it was.

#include "proxy/filters/host_header_checker.hpp"

#include <gtest/gtest.h>

#include "proxy/testing/filter_exchange.hpp"

namespace kestro::proxy::filters {
namespace {

using testing::Recorded;
using testing::refusal;

struct Case {
  std::string name;
  std::optional<std::string> host;
  std::optional<TunnelTarget> tunnel;
  Recorded expected;
};

TEST(HostHeaderChecker, RefusesWithTheStatusReasonAndSeverityOfEachFault) {
  const TunnelTarget tunnel{"api.example", 443};
  const std::vector<Case> cases = {
      {"no Host", std::nullopt, std::nullopt, refusal(400, "Missing Host HTTP Header")},
      {"user information", "user:pw@localhost", std::nullopt,
       refusal(400, std::string(kHostUserInfoReason))},
      {"another host in the tunnel", "other.example", tunnel,
       refusal(421, std::string(kMisdirectedReason))},
      {"another port in the tunnel", "api.example:8443", tunnel,
       refusal(421, std::string(kMisdirectedReason))},
      {"the tunnel's host", "API.example:443", tunnel, Recorded{}},
      {"a plain request", "localhost:8080", std::nullopt, Recorded{}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HostHeaderChecker filter;
    testing::FilterExchange exchange;
    exchange.context.tunnel = c.tunnel;
    std::vector<std::pair<std::string, std::string>> headers;
    if (c.host) headers.emplace_back("host", *c.host);
    exchange.request("/", headers);
    exchange.run(filter);
    EXPECT_EQ(exchange.recorded(), c.expected);
    EXPECT_EQ(exchange.message.request.has_value(), !c.expected.answered);
  }
}

}  // namespace
}  // namespace kestro::proxy::filters
