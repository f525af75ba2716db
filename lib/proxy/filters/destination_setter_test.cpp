// DestinationSetter's refusals: a Host value no URI can be made from (400) and, inside a
// decrypted tunnel, a directive endpoint without TLS (502). Each has severity Error and ends the
// request.

#include "proxy/filters/destination_setter.hpp"

#include <gtest/gtest.h>

#include "proxy/testing/directives.hpp"
#include "proxy/testing/filter_exchange.hpp"

namespace kestro::proxy::filters {
namespace {

using testing::Recorded;
using testing::refusal;

struct Case {
  std::string name;
  std::string host;
  std::optional<TunnelTarget> tunnel;
  std::optional<testing::DirectiveSpec> directive;
  Recorded expected;
  std::string uri_after;  // when the request goes on
};

TEST(DestinationSetter, RefusesWithTheStatusReasonAndSeverityOfEachFault) {
  const std::vector<Case> cases = {
      {"a Host with a space", "local host", std::nullopt, std::nullopt,
       refusal(400, "Kestro: Unable to build the destination URI from the Host header."), ""},
      {"a cleartext endpoint in a tunnel", "api.example", TunnelTarget{"api.example", 443},
       testing::DirectiveSpec{.host = "api.example", .port = 80, .endpoint_tls = false},
       refusal(502, std::string(kCleartextEndpointReason)), ""},
      {"a TLS endpoint in a tunnel", "api.example", TunnelTarget{"api.example", 443},
       testing::DirectiveSpec{.host = "api.example", .port = 8443}, Recorded{},
       "https://api.example:8443/p"},
      {"a cleartext endpoint outside a tunnel", "api.example", std::nullopt,
       testing::DirectiveSpec{.host = "api.example", .port = 80, .endpoint_tls = false}, Recorded{},
       "http://api.example:80/p"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DestinationSetter filter;
    testing::FilterExchange exchange;
    exchange.context.tunnel = c.tunnel;
    if (c.directive) exchange.context.set_directive(testing::make_directive(*c.directive));
    exchange.request("/p", {{"host", c.host}});
    exchange.run(filter);
    EXPECT_EQ(exchange.recorded(), c.expected);
    ASSERT_EQ(exchange.message.request.has_value(), !c.expected.answered);
    if (exchange.message.request) {
      EXPECT_EQ(exchange.message.request->head.uri.to_string(), c.uri_after);
    }
  }
}

}  // namespace
}  // namespace kestro::proxy::filters
