// ErrorBuilderAuthErrorResponse: a Snowflake login answer with "success" false records its
// message as the reason override with severity Error; every answer it cannot judge records
// nothing. The client gets the server's bytes unchanged either way.

#include "proxy/filters/error_builder_auth_error_response.hpp"

#include <gtest/gtest.h>

#include "proxy/testing/filter_exchange.hpp"

namespace kestro::proxy::filters {
namespace {

struct Case {
  std::string name;
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;
  std::optional<std::string> reason_override;
};

TEST(ErrorBuilderAuthErrorResponse, RecordsTheLoginFailureOfASnowflakeAnswer) {
  const std::vector<Case> cases = {
      {"a refused login",
       R"({"success":false,"message":"Incorrect username or password"})",
       {},
       "Incorrect username or password"},
      {"a refused login without a message", R"({"success":false})", {}, std::nullopt},
      {"a login", R"({"success":true,"message":"ignored"})", {}, std::nullopt},
      {"no success key", R"({"message":"m"})", {}, std::nullopt},
      {"not an object", R"(["success",false])", {}, std::nullopt},
      {"not JSON", "{\"success\":", {}, std::nullopt},
      {"an unknown coding",
       R"({"success":false,"message":"m"})",
       {{"content-encoding", "br"}},
       std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ErrorBuilderAuthErrorResponse filter;
    auto connection = std::make_shared<ProxiedConnection>();
    connection->protocol = ApplicationProtocol::Snowflake;
    testing::FilterExchange exchange;
    exchange.context.connection_info = connection;
    exchange.context.request.uri = *http::RequestUri::parse("/session/v1/login-request");
    auto& response = exchange.message.response.emplace();
    response.head.status = 200;
    for (const auto& [n, v] : c.headers) (void)response.head.headers.append(n, v);
    response.body = http::memory_body(c.body);
    exchange.run(filter);
    EXPECT_EQ(exchange.context.event.reason_override, c.reason_override);
    EXPECT_EQ(exchange.recorded(), testing::severity_only(c.reason_override ? EventSeverity::Error
                                                                            : EventSeverity::Info));
    auto sent =
        kestro::testing::run_awaitable(http::collect_body(*exchange.message.response->body));
    ASSERT_TRUE(sent);
    EXPECT_EQ(sent->data, c.body);
  }
}

}  // namespace
}  // namespace kestro::proxy::filters
