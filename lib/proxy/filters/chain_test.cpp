#include "proxy/filters/chain_factory.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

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
  const FilterEntry& entry() const noexcept override {
    static constexpr FilterEntry kNone{};
    return kNone;
  }
  Started start(ExchangeContext& c, WorkloadMessage& m) override { return work(c, m); }

 private:
  boost::asio::awaitable<Finish> work(ExchangeContext& c, WorkloadMessage& m) {
    log_.push_back(name_ + (m.request ? "+req" : "-req"));
    if (answer_) respond_with_status(400, {}, c, m);
    co_return Finish::Completed;
  }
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
  EXPECT_TRUE(context.event.answered_by_proxy);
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
  EXPECT_THAT(logs.text(),
              HasSubstr("DEBUG kestro_proxy::filter_chain - Processed request in: 0ns"));
  EXPECT_THAT(logs.text(), HasSubstr("Processed response in: 0ns"));
}

TEST(FilterChain, FactoryBuildsBothChainsInOrder) {
  ChainFactory factory({});
  std::vector<std::string_view> request, response;
  for (const auto& f : factory.build_request_chain()) request.push_back(f->name());
  for (const auto& f : factory.build_response_chain()) response.push_back(f->name());
  EXPECT_THAT(
      request,
      ElementsAre("HttpResetMessageState", "ContextSetter", "HostHeaderChecker",
                  "UnregisterAgentDelay", "DirectiveFetcher", "DestinationSetter",
                  "ExplicitSteeringMetricsHandler", "LoopBlocker", "HttpDataCollector",
                  "EdgeFunctionExecutor", "ClientTlsConfigInjector", "HeadersInjector",
                  "QueryParametersInjector", "BodyInjector", "Signatory",
                  "CredentialInjectionMetrics", "EventBuilder", "EventSender", "ConnectToServer"));
  EXPECT_THAT(response, ElementsAre("HttpResetMessageState", "ServerWorkloadAddrSettr",
                                    "ErrorBuilderForErrorResponse", "ErrorBuilderAuthErrorResponse",
                                    "EventBuilder", "EventSender"));
}

// ARCHITECTURE.md lists each chain once, under a heading of its own, as a numbered list whose
// items start with the filter's name in backquotes ("3. `HostHeaderChecker`: ...").
struct DocumentedChain {
  std::vector<std::string> names;
  std::vector<std::string> problems;  // a missing or repeated heading, numbering out of order
};

DocumentedChain documented_chain(const std::string& text, std::string_view heading) {
  DocumentedChain chain;
  std::istringstream lines(text);
  std::string line;
  int headings = 0;
  bool inside = false;
  while (std::getline(lines, line)) {
    if (line.starts_with("#")) {
      inside = line == heading;
      if (inside) ++headings;
      continue;
    }
    if (!inside) continue;
    const size_t dot = line.find(". `");
    if (dot == std::string::npos || dot == 0 || line.find_first_not_of("0123456789") != dot) {
      continue;  // a continuation line, a paragraph after the list
    }
    const size_t end = line.find('`', dot + 3);
    if (end == std::string::npos) {
      chain.problems.push_back(fmt::format("unclosed name in \"{}\"", line));
      continue;
    }
    const int number = std::stoi(line.substr(0, dot));
    if (number != static_cast<int>(chain.names.size()) + 1) {
      chain.problems.push_back(fmt::format("item {} numbered {}", chain.names.size() + 1, number));
    }
    chain.names.push_back(line.substr(dot + 3, end - dot - 3));
  }
  if (headings != 1) {
    chain.problems.push_back(fmt::format("heading \"{}\" found {} times", heading, headings));
  }
  return chain;
}

std::vector<std::string> built_names(const FilterChain& chain) {
  std::vector<std::string> names;
  for (const auto& filter : chain) names.emplace_back(filter->name());
  return names;
}

TEST(FilterChain, ArchitectureListsTheChainsTheFactoryBuilds) {
  const std::string path = std::string(KESTRO_SOURCE_DIR) + "/ARCHITECTURE.md";
  std::ifstream file(path);
  ASSERT_TRUE(file) << "cannot read " << path;
  std::stringstream text;
  text << file.rdbuf();

  ChainFactory factory({});
  const struct {
    std::string_view heading;
    std::vector<std::string> built;
  } cases[] = {
      {"### Request chain", built_names(factory.build_request_chain())},
      {"### Response chain", built_names(factory.build_response_chain())},
  };
  for (const auto& c : cases) {
    const DocumentedChain documented = documented_chain(text.str(), c.heading);
    EXPECT_THAT(documented.problems, ::testing::IsEmpty()) << path << ", " << c.heading;
    EXPECT_EQ(documented.names, c.built)
        << path << ", " << c.heading << " drifted from ChainFactory:\n  documented: "
        << fmt::format("{}", fmt::join(documented.names, ", "))
        << "\n  built:      " << fmt::format("{}", fmt::join(c.built, ", "));
  }
}

TEST(FilterChain, ResponseSideResetKeepsTheProxysOwnFailure) {
  ExchangeContext context(std::make_shared<ProxiedConnection>());
  WorkloadMessage message;
  context.event.reason = "Missing Host HTTP Header";
  context.event.severity = EventSeverity::Error;
  context.event.injection_results = {true};
  context.event.answered_by_proxy = true;
  testing::run_awaitable(
      filters::HttpResetMessageState(ChainSide::Response).apply(context, message));
  EXPECT_EQ(context.event.reason, "Missing Host HTTP Header");
  EXPECT_EQ(context.event.severity, EventSeverity::Error);
  EXPECT_TRUE(context.event.injection_results.empty());
  context.event.answered_by_proxy = false;
  testing::run_awaitable(
      filters::HttpResetMessageState(ChainSide::Response).apply(context, message));
  EXPECT_FALSE(context.event.reason);
  EXPECT_EQ(context.event.severity, EventSeverity::Info);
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
