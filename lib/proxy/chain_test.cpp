#include "proxy/chain_factory.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "proxy/filters/http_reset_message_state.hpp"
#include "testing/fake_clocks.hpp"
#include "testing/log_capture.hpp"
#include "testing/run_awaitable.hpp"

namespace kestro::proxy {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

// Records its name; the "answer" filter ends the exchange with 400 as an early filter would.
class SpyFilter final : public Filter {
 public:
  SpyFilter(std::string name, std::vector<std::string>& log, bool answer = false)
      : name_(std::move(name)), log_(log), answer_(answer) {}
  std::string_view name() const noexcept override { return name_; }
  boost::asio::awaitable<void> apply(ExchangeContext& c, WorkloadMessage& m) override {
    log_.push_back(name_ + (m.request ? "+req" : "-req"));
    if (answer_) respond_with_status(400, {}, c, m);
    co_return;
  }

 private:
  std::string name_;
  std::vector<std::string>& log_;
  bool answer_;
};

TEST(FilterChain, RunsEveryFilterInOrderEvenAfterAnAnswer) {
  std::vector<std::string> seen;
  FilterChain chain;
  chain.push_back(std::make_unique<SpyFilter>("a", seen));
  chain.push_back(std::make_unique<SpyFilter>("b", seen, true));
  chain.push_back(std::make_unique<SpyFilter>("c", seen));
  testing::FakeClocks clocks;
  ExchangeContext context(std::make_shared<ProxiedConnection>());
  WorkloadMessage message;
  message.request.emplace();
  testing::run_awaitable(run_chain(chain, ChainSide::Request, clocks, context, message));
  EXPECT_THAT(seen, ElementsAre("a+req", "b+req", "c-req"));
  EXPECT_TRUE(context.answered_by_proxy);
  EXPECT_EQ(message.response->head.status, 400);
}

TEST(FilterChain, TimingLinesAppearAtDebugOnly) {
  FilterChain chain;
  testing::FakeClocks clocks;
  ExchangeContext context(std::make_shared<ProxiedConnection>());
  WorkloadMessage message;
  {
    testing::LogCapture logs(log::LevelFilter::Info);
    testing::run_awaitable(run_chain(chain, ChainSide::Request, clocks, context, message));
    EXPECT_EQ(logs.text(), "");
  }
  testing::LogCapture logs(log::LevelFilter::Debug);
  testing::run_awaitable(run_chain(chain, ChainSide::Request, clocks, context, message));
  testing::run_awaitable(run_chain(chain, ChainSide::Response, clocks, context, message));
  EXPECT_THAT(logs.text(), HasSubstr("DEBUG kestro_proxy::filter_chain - Processed request in: 0ns"));
  EXPECT_THAT(logs.text(), HasSubstr("Processed response in: 0ns"));
}

TEST(FilterChain, FactoryBuildsBothChainsInOrder) {
  ChainFactory factory({});
  std::vector<std::string_view> request, response;
  for (const auto& f : factory.build_request_chain()) request.push_back(f->name());
  for (const auto& f : factory.build_response_chain()) response.push_back(f->name());
  EXPECT_THAT(request,
              ElementsAre("HttpResetMessageState", "ContextSetter", "HostHeaderChecker",
                          "UnregisterAgentDelay", "DirectiveFetcher", "DestinationSetter",
                          "ExplicitSteeringMetricsHandler", "LoopBlocker", "HttpDataCollector",
                          "EdgeFunctionExecutor", "ClientTlsConfigInjector", "HeadersInjector",
                          "QueryParametersInjector", "BodyInjector", "Signatory",
                          "CredentialInjectionMetrics", "EventBuilder", "EventSender",
                          "ConnectToServer"));
  EXPECT_THAT(response, ElementsAre("HttpResetMessageState", "ServerWorkloadAddrSettr",
                                    "ErrorBuilderForErrorResponse",
                                    "ErrorBuilderAuthErrorResponse", "EventBuilder",
                                    "EventSender"));
}

TEST(FilterChain, ResponseSideResetKeepsTheProxysOwnFailure) {
  ExchangeContext context(std::make_shared<ProxiedConnection>());
  WorkloadMessage message;
  context.reason = "Missing Host HTTP Header";
  context.severity = EventSeverity::Error;
  context.injection_results = {true};
  context.answered_by_proxy = true;
  testing::run_awaitable(filters::HttpResetMessageState(ChainSide::Response).apply(context, message));
  EXPECT_EQ(context.reason, "Missing Host HTTP Header");
  EXPECT_EQ(context.severity, EventSeverity::Error);
  EXPECT_TRUE(context.injection_results.empty());
  context.answered_by_proxy = false;
  testing::run_awaitable(filters::HttpResetMessageState(ChainSide::Response).apply(context, message));
  EXPECT_FALSE(context.reason);
  EXPECT_EQ(context.severity, EventSeverity::Info);
}

TEST(DebugDuration, Forms) {
  EXPECT_EQ(debug_duration(Duration::from_nanos(0)), "0ns");
  EXPECT_EQ(debug_duration(Duration::from_nanos(850)), "850ns");
  EXPECT_EQ(debug_duration(Duration::from_nanos(12500)), "12.5µs");
  EXPECT_EQ(debug_duration(Duration::from_micros(1234)), "1.234ms");
  EXPECT_EQ(debug_duration(Duration::from_nanos(2000001000)), "2.000001s");
}

}  // namespace
}  // namespace kestro::proxy
