// The request facts filter: a header value it cannot record never reaches the log.
#include "proxy/filters/context_setter.hpp"

#include <gtest/gtest.h>

#include "testing/fake_clocks.hpp"
#include "testing/log_capture.hpp"

namespace kestro::proxy {
namespace {

TEST(ContextSetter, AHeaderItCannotRecordIsLoggedWithoutItsValue) {
  auto clocks = std::make_shared<kestro::testing::FakeClocks>();
  kestro::testing::LogCapture logs(log::LevelFilter::Trace, clocks);
  filters::ContextSetter setter(clocks);
  ExchangeContext context{std::make_shared<ProxiedConnection>()};
  WorkloadMessage message;
  message.request.emplace();
  // Neither header is on the list of credential headers; both hold a byte outside visible ASCII.
  for (auto [name, value] :
       {std::pair{"x-api-key", "canary-secret-\x80"}, std::pair{"x-session", "other-canary\x7f"}}) {
    ASSERT_TRUE(message.request->head.headers.append(name, value));
  }
  ASSERT_TRUE(message.request->head.headers.append("accept", "*/*"));
  Filter& filter = setter;
  EXPECT_TRUE(std::holds_alternative<Finish>(filter.start(context, message))) << "never waits";

  const std::string text = logs.text();
  EXPECT_EQ(text.find("canary"), std::string::npos) << text;
  EXPECT_NE(text.find("Could not convert key x-api-key"), std::string::npos) << text;
  EXPECT_NE(text.find("Could not convert key x-session"), std::string::npos) << text;
  ASSERT_EQ(context.request.headers.size(), 1u);
  EXPECT_EQ(context.request.headers[0].first, "accept");
}

}  // namespace
}  // namespace kestro::proxy
