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

// "target - message" of every line, without time, level or task.
std::vector<std::string> target_and_message(const testing::LogCapture& logs) {
  std::vector<std::string> out;
  for (const std::string& line : logs.lines()) {
    const size_t level = line.find(' ') + 1;
    const size_t target = line.find(' ', level) + 1;
    const size_t target_end = line.find_first_of(" ", target);
    const size_t message = line.find(" - ", target);
    if (level == 0 || target == 0 || message == std::string::npos) continue;
    out.push_back(line.substr(target, target_end - target) + line.substr(message));
  }
  return out;
}

// The lines of every filter of both chains on an exchange without a request, with or without a
// response: its start line at its own target, the line of the input it misses if it names one,
// and its end line where it has work without a request (HostHeaderChecker writes none).
TEST(FilterChain, EachFilterWritesItsOwnLinesAtItsOwnTarget) {
  struct Lines {
    std::string_view filter;
    std::string_view target;  // under "kestro_proxy::protocols::"
    std::string_view log_name;
    std::string_view missing;  // the line after the start line, if any
    bool ends_without_response;
    bool ends_with_response;
  };
  const std::vector<Lines> request_chain = {
      {"HttpResetMessageState", "http::filters::http_reset_message_state", "HttpResetMessageState",
       "", true, true},
      {"ContextSetter", "http::filters::context_setter", "ContextSetter", "", false, false},
      {"HostHeaderChecker", "", "", "", false, false},
      {"UnregisterAgentDelay", "http::filters::unregistered_agent_delay", "UnregisterAgentDelay",
       "", true, true},
      {"DirectiveFetcher", "http::filters::directive_fetcher", "DirectiveFetcher", "", false,
       false},
      {"DestinationSetter", "http::filters::destination_setter", "DestinationSetter", "", false,
       false},
      {"ExplicitSteeringMetricsHandler", "http::filters::explicit_steering_metrics_handler",
       "ExplicitSteeringMetricsHandler", "", true, true},
      {"LoopBlocker", "http::filters::loop_blocker", "LoopBlocker", "", false, false},
      {"HttpDataCollector", "http::filters::http_data_collector", "HttpDataCollector",
       "No HTTP request in the workload message, skipping filter.", false, false},
      {"EdgeFunctionExecutor", "shared::filters::edge_function_executor",
       "EdgeFunctionExecutor (HTTP context)",
       "EdgeFunctionExecutor (HTTP context) - no directive in context, ending filter.", false,
       false},
      {"ClientTlsConfigInjector", "http::filters::client_tls_config_injector",
       "ClientTlsConfigInjector", "", false, false},
      {"HeadersInjector", "http::filters::headers_injector", "HeadersInjector", "", false, false},
      {"QueryParametersInjector", "http::filters::query_parameters_injector",
       "QueryParametersInjector", "", false, false},
      {"BodyInjector", "http::filters::body_injector", "BodyInjector", "", false, false},
      {"Signatory", "http::filters::signatory", "Signatory", "", false, false},
      {"CredentialInjectionMetrics", "shared::filters::credential_injection_metrics_handler",
       "CredentialInjectionMetrics", "", false, false},
      {"EventBuilder", "http::filters::events_builder", "EventBuilder", "", true, true},
      {"EventSender", "shared::filters::event_sender", "EventSender", "", true, true},
      {"ConnectToServer", "http::filters::connect_to_server", "ConnectToServer", "", false, false},
  };
  const std::vector<Lines> response_chain = {
      {"HttpResetMessageState", "http::filters::http_reset_message_state", "HttpResetMessageState",
       "", true, true},
      {"ServerWorkloadAddrSettr", "http::filters::server_workload_addr_settr",
       "ServerWorkloadAddrSettr", "", false, true},
      {"ErrorBuilderForErrorResponse", "http::filters::error_builder_for_error_response",
       "ErrorBuilderForErrorResponse", "", false, true},
      // Not a Snowflake login: nothing to judge.
      {"ErrorBuilderAuthErrorResponse", "snowflake::filters::error_builder_for_auth_error_response",
       "ErrorBuilderAuthErrorResponse", "", false, false},
      {"EventBuilder", "http::filters::events_builder", "EventBuilder", "", true, true},
      {"EventSender", "shared::filters::event_sender", "EventSender", "", true, true},
  };
  auto expected = [](const Lines& l, bool response) {
    std::vector<std::string> out;
    if (l.log_name.empty()) return out;
    const std::string prefix = "kestro_proxy::protocols::" + std::string(l.target) + " - ";
    out.push_back(prefix + std::string(l.log_name) + " filter start.");
    if (!l.missing.empty()) out.push_back(prefix + std::string(l.missing));
    if (response ? l.ends_with_response : l.ends_without_response) {
      out.push_back(prefix + std::string(l.log_name) + " filter end.");
    }
    return out;
  };
  ChainFactory factory({});
  testing::FakeClocks clocks;
  const struct {
    ChainSide side;
    FilterChain chain;
    const std::vector<Lines>& lines;
  } chains[] = {{ChainSide::Request, factory.build_request_chain(), request_chain},
                {ChainSide::Response, factory.build_response_chain(), response_chain}};
  for (const auto& c : chains) {
    ASSERT_EQ(c.chain.size(), c.lines.size());
    for (bool response : {false, true}) {
      auto new_message = [&] {
        WorkloadMessage message;
        if (response) message.response.emplace().head.status = 500;
        return message;
      };
      std::vector<std::string> whole;
      for (size_t i = 0; i < c.chain.size(); ++i) {
        ASSERT_EQ(c.chain[i]->name(), c.lines[i].filter);
        SCOPED_TRACE(fmt::format("{}{}", c.lines[i].filter, response ? " with a response" : ""));
        ExchangeContext context(std::make_shared<ProxiedConnection>());
        WorkloadMessage message = new_message();
        testing::LogCapture logs(log::LevelFilter::Debug);
        testing::run_awaitable(c.chain[i]->apply(context, message));
        const std::vector<std::string> lines = expected(c.lines[i], response);
        EXPECT_EQ(target_and_message(logs), lines);
        whole.insert(whole.end(), lines.begin(), lines.end());
      }
      // The runner writes the same lines for the whole chain (where the response's event is
      // also built and sent), then its timing line.
      ExchangeContext context(std::make_shared<ProxiedConnection>());
      WorkloadMessage message = new_message();
      testing::LogCapture logs(log::LevelFilter::Debug);
      testing::run_awaitable(run_chain(c.chain, c.side, clocks, context, message));
      whole.push_back(c.side == ChainSide::Request
                          ? "kestro_proxy::filter_chain - Processed request in: 0ns"
                          : "kestro_proxy::filter_chain - Processed response in: 0ns");
      std::vector<std::string> written = target_and_message(logs);
      std::erase_if(written, [](const std::string& line) {
        return line.find(" - Event to log: ") != std::string::npos ||
               line.starts_with("kestro_proxy::event_sending - ");
      });
      EXPECT_EQ(written, whole) << (response ? "with a response" : "without");
    }
  }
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
