// The runner's entry into a filter: the lines and the needs it checks for the filter, work
// settled at once, work handed back to await, and the collaborators' answers that need no waiting.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "proxy/exchange/dns.hpp"
#include "proxy/exchange/filter.hpp"
#include "proxy/filters/unregister_agent_delay.hpp"
#include "proxy/resolution/unregistered_agent_delay.hpp"
#include "testing/fake_clocks.hpp"
#include "testing/log_capture.hpp"
#include "testing/run_awaitable.hpp"

namespace kestro::proxy {
namespace {

namespace asio = boost::asio;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;

constexpr FilterEntry kSilent{};

asio::awaitable<void> yield_once() {
  co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
}

class Immediate final : public ImmediateFilter {
 public:
  explicit Immediate(std::vector<std::string>& log) : log_(log) {}
  std::string_view name() const noexcept override { return "Immediate"; }
  const FilterEntry& entry() const noexcept override { return kSilent; }

 private:
  Finish run(ExchangeContext&, WorkloadMessage&) override {
    log_.push_back("immediate");
    return Finish::Completed;
  }
  std::vector<std::string>& log_;
};

// Settles the exchanges without a request at once; the others wait once, then finish.
class Deferring final : public Filter {
 public:
  explicit Deferring(std::vector<std::string>& log) : log_(log) {}
  std::string_view name() const noexcept override { return "Deferring"; }
  const FilterEntry& entry() const noexcept override { return kSilent; }
  Started start(ExchangeContext&, WorkloadMessage& m) override {
    log_.push_back("deferring start");
    if (!m.request) return Finish::Completed;
    return rest();
  }

 private:
  asio::awaitable<Finish> rest() {
    co_await yield_once();
    log_.push_back("deferring rest");
    co_return Finish::Completed;
  }
  std::vector<std::string>& log_;
};

// Always hands its work back, which waits before it records.
class Waiting final : public Filter {
 public:
  explicit Waiting(std::vector<std::string>& log) : log_(log) {}
  std::string_view name() const noexcept override { return "Waiting"; }
  const FilterEntry& entry() const noexcept override { return kSilent; }
  Started start(ExchangeContext&, WorkloadMessage&) override { return work(); }

 private:
  asio::awaitable<Finish> work() {
    co_await yield_once();
    log_.push_back("waiting");
    co_return Finish::Completed;
  }
  std::vector<std::string>& log_;
};

TEST(FilterStart, TheRunnerAwaitsWhatStartHandsBackBeforeTheNextFilter) {
  std::vector<std::string> log;
  FilterChain chain;
  chain.push_back(std::make_unique<Deferring>(log));
  chain.push_back(std::make_unique<Immediate>(log));
  chain.push_back(std::make_unique<Waiting>(log));
  chain.push_back(std::make_unique<Immediate>(log));
  testing::FakeClocks clocks;
  ExchangeContext context(std::make_shared<ProxiedConnection>());
  WorkloadMessage message;
  message.request.emplace();
  testing::run_awaitable(run_chain(chain, ChainSide::Request, clocks, context, message));
  EXPECT_THAT(
      log, ElementsAre("deferring start", "deferring rest", "immediate", "waiting", "immediate"));

  log.clear();
  message.request.reset();
  testing::run_awaitable(run_chain(chain, ChainSide::Request, clocks, context, message));
  EXPECT_THAT(log, ElementsAre("deferring start", "immediate", "waiting", "immediate"));
}

TEST(FilterStart, ApplyDoesTheSameWorkOnlyOnceAwaited) {
  std::vector<std::string> log;
  Deferring deferring(log);
  Immediate immediate(log);
  ExchangeContext context(std::make_shared<ProxiedConnection>());
  WorkloadMessage message;
  message.request.emplace();
  auto deferred = deferring.apply(context, message);
  auto immediately = immediate.apply(context, message);
  EXPECT_TRUE(log.empty()) << "nothing runs before the awaitable is awaited";
  testing::run_awaitable(std::move(deferred));
  testing::run_awaitable(std::move(immediately));
  EXPECT_THAT(log, ElementsAre("deferring start", "deferring rest", "immediate"));
}

// A filter with a declared entry whose work counts its runs and ends as it is told, at once or
// after a wait.
class Declared final : public Filter {
 public:
  Declared(const FilterEntry& entry, Finish finish, bool waits)
      : entry_(entry), finish_(finish), waits_(waits) {}
  std::string_view name() const noexcept override { return "Declared"; }
  const FilterEntry& entry() const noexcept override { return entry_; }
  Started start(ExchangeContext&, WorkloadMessage&) override {
    ++runs;
    if (!waits_) return finish_;
    return later();
  }
  int runs = 0;

 private:
  asio::awaitable<Finish> later() {
    co_await yield_once();
    co_return finish_;
  }
  FilterEntry entry_;
  Finish finish_;
  bool waits_;
};

constexpr log::Target kDeclaredLog{"kestro_proxy::test::declared"};

// "LEVEL target - message" of the lines at the declared filter's target (a line is "time LEVEL
// target[ [task]] - message").
std::vector<std::string> declared_lines(const testing::LogCapture& logs) {
  std::vector<std::string> out;
  for (const std::string& l : logs.lines()) {
    const size_t level = l.find(' ') + 1;
    const size_t target = l.find(' ', level) + 1;
    const size_t message = l.find(" - ", target);
    if (level == 0 || target == 0 || message == std::string::npos) continue;
    const std::string_view name =
        std::string_view(l).substr(target, l.find_first_of(" ", target) - target);
    if (name != kDeclaredLog.name()) continue;
    out.push_back(l.substr(level, target - level) + std::string(name) + l.substr(message));
  }
  return out;
}

TEST(FilterEntryRule, TheRunnerWritesTheLinesAndRunsTheWorkOnlyWhenTheNeedsAreMet) {
  const std::string start = "DEBUG kestro_proxy::test::declared - Declared filter start.";
  const std::string end = "DEBUG kestro_proxy::test::declared - Declared filter end.";
  auto line = [](std::string_view message) {
    return "DEBUG kestro_proxy::test::declared - " + std::string(message);
  };
  const FilterEntry plain{.log_name = "Declared", .log = kDeclaredLog};
  const FilterEntry all{.log_name = "Declared",
                        .log = kDeclaredLog,
                        .request = needed("no request"),
                        .response = needed("no response"),
                        .directive = needed("no directive")};
  const FilterEntry quiet_needs{
      .log_name = "Declared", .log = kDeclaredLog, .request = needed(), .directive = needed()};
  const FilterEntry unnamed{.log = kDeclaredLog, .request = needed("no request")};
  struct Case {
    const char* what;
    FilterEntry entry;
    bool request, response, directive;  // what the exchange holds
    Finish finish;
    bool waits;
    bool runs;
    std::vector<std::string> lines;
  };
  const std::vector<Case> cases = {
      {"no needs, completed",
       plain,
       false,
       false,
       false,
       Finish::Completed,
       false,
       true,
       {start, end}},
      {"no needs, stopped", plain, false, false, false, Finish::Stopped, false, true, {start}},
      {"completed after a wait",
       plain,
       false,
       false,
       false,
       Finish::Completed,
       true,
       true,
       {start, end}},
      {"stopped after a wait", plain, false, false, false, Finish::Stopped, true, true, {start}},
      {"only the first unmet need speaks",
       all,
       false,
       false,
       false,
       Finish::Completed,
       false,
       false,
       {start, line("no request")}},
      {"response missing",
       all,
       true,
       false,
       true,
       Finish::Completed,
       false,
       false,
       {start, line("no response")}},
      {"directive missing",
       all,
       true,
       true,
       false,
       Finish::Completed,
       true,
       false,
       {start, line("no directive")}},
      {"all needs met", all, true, true, true, Finish::Completed, true, true, {start, end}},
      {"a need without a line",
       quiet_needs,
       true,
       false,
       false,
       Finish::Completed,
       false,
       false,
       {start}},
      {"quiet needs met", quiet_needs, true, false, true, Finish::Stopped, false, true, {start}},
      {"no name: no start or end line",
       unnamed,
       false,
       false,
       false,
       Finish::Completed,
       false,
       false,
       {line("no request")}},
      {"no name, needs met", unnamed, true, false, false, Finish::Completed, false, true, {}},
  };
  testing::FakeClocks clocks;
  for (const Case& c : cases) {
    for (bool whole_chain : {true, false}) {
      SCOPED_TRACE(std::string(c.what) + (whole_chain ? " (chain)" : " (apply)"));
      ExchangeContext context(std::make_shared<ProxiedConnection>());
      WorkloadMessage message;
      if (c.request) message.request.emplace();
      if (c.response) message.response.emplace();
      if (c.directive) context.set_directive(directive::AgentProxyDirective{});
      auto owned = std::make_unique<Declared>(c.entry, c.finish, c.waits);
      Declared& filter = *owned;
      FilterChain chain;
      chain.push_back(std::move(owned));
      testing::LogCapture logs(log::LevelFilter::Debug);
      if (whole_chain) {
        testing::run_awaitable(run_chain(chain, ChainSide::Request, clocks, context, message));
      } else {
        testing::run_awaitable(filter.apply(context, message));
      }
      EXPECT_EQ(filter.runs, c.runs ? 1 : 0);
      EXPECT_THAT(declared_lines(logs), ElementsAreArray(c.lines));
    }
  }
  // Below debug level nothing is written, and the work runs as before.
  ExchangeContext context(std::make_shared<ProxiedConnection>());
  WorkloadMessage message;
  Declared filter(plain, Finish::Completed, false);
  testing::LogCapture logs(log::LevelFilter::Info);
  testing::run_awaitable(filter.apply(context, message));
  EXPECT_EQ(filter.runs, 1);
  EXPECT_EQ(logs.text(), "");
}

TEST(FilterStart, UnregisteredDelayIsSkippedOnlyWhenItsWindowNeverOpens) {
  auto clocks = std::make_shared<testing::FakeClocks>();
  ExchangeContext context(std::make_shared<ProxiedConnection>());
  WorkloadMessage message;
  for (uint64_t window : {0u, 30u}) {
    DefaultUnregisteredAgentHandling handling(
        std::make_unique<UnregisteredAgentDelayOps>(0, window, clocks));
    EXPECT_EQ(handling.never_delays(), window == 0) << window;
    filters::UnregisterAgentDelay filter(handling.clone());
    const bool handed_back = !std::holds_alternative<Finish>(filter.start(context, message));
    EXPECT_EQ(handed_back, window != 0) << window;
  }
}

class OnlyAwaited final : public DnsForwardLookup {
 public:
  asio::awaitable<Result<asio::ip::tcp::endpoint>> resolve(std::string) override {
    co_return fail("not here");
  }
};

TEST(FilterStart, LookupsAnswerAtOnceOnlyForLiteralsAndKeptAnswers) {
  EXPECT_FALSE(OnlyAwaited().resolve_now("127.0.0.1:80")) << "a lookup decides for itself";

  auto clocks = std::make_shared<testing::FakeClocks>();
  int asked = 0;
  DnsCacheOptions options;
  options.clocks = clocks;
  options.ttl = Duration::from_secs(1);
  options.system_lookup = [&](const std::string&) -> Result<std::vector<asio::ip::tcp::endpoint>> {
    ++asked;
    return std::vector{asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.7"), 5432)};
  };
  DefaultDnsForwardLookup dns(std::move(options));
  auto literal = dns.resolve_now("[::1]:8080");
  ASSERT_TRUE(literal && *literal);
  EXPECT_EQ((*literal)->port(), 8080);
  EXPECT_FALSE(dns.resolve_now("db.internal:5432")) << "a name not yet looked up";
  EXPECT_EQ(asked, 0);
  ASSERT_TRUE(testing::run_awaitable(dns.resolve("db.internal:5432")));
  auto kept = dns.resolve_now("db.internal:5432");
  ASSERT_TRUE(kept && *kept);
  EXPECT_EQ((*kept)->address().to_string(), "127.0.0.7");
  EXPECT_EQ(asked, 1);
  clocks->advance(Duration::from_secs(1));
  EXPECT_FALSE(dns.resolve_now("db.internal:5432")) << "no longer kept";
}

}  // namespace
}  // namespace kestro::proxy
