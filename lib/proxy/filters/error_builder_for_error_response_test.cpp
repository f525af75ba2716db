// ErrorBuilderForErrorResponse: every status from 400 to 599 makes the event's severity Error,
// and nothing else changes it.

#include "proxy/filters/error_builder_for_error_response.hpp"

#include <gtest/gtest.h>

#include "proxy/testing/filter_exchange.hpp"

namespace kestro::proxy::filters {
namespace {

TEST(ErrorBuilderForErrorResponse, StatusesFrom400To599AreErrors) {
  const std::vector<std::pair<uint16_t, EventSeverity>> cases = {
      {200, EventSeverity::Info},  {302, EventSeverity::Info},  {399, EventSeverity::Info},
      {400, EventSeverity::Error}, {404, EventSeverity::Error}, {599, EventSeverity::Error},
      {600, EventSeverity::Info},
  };
  for (const auto& [status, severity] : cases) {
    SCOPED_TRACE(status);
    ErrorBuilderForErrorResponse filter;
    testing::FilterExchange exchange;
    exchange.message.response.emplace().head.status = status;
    exchange.run(filter);
    EXPECT_EQ(exchange.recorded(), testing::severity_only(severity));
  }
}

}  // namespace
}  // namespace kestro::proxy::filters
