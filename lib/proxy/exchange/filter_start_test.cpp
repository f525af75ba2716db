// The runner's entry through `start`: work settled at once, work handed back to await, and the
// collaborators' answers that need no waiting.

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
#include "testing/run_awaitable.hpp"

namespace kestro::proxy {
namespace {

namespace asio = boost::asio;
using ::testing::ElementsAre;

asio::awaitable<void> yield_once() {
  co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
}

class Immediate final : public ImmediateFilter {
 public:
  explicit Immediate(std::vector<std::string>& log) : log_(log) {}
  std::string_view name() const noexcept override { return "Immediate"; }

 private:
  void run(ExchangeContext&, WorkloadMessage&) override { log_.push_back("immediate"); }
  std::vector<std::string>& log_;
};

// Settles the exchanges without a request at once; the others wait once, then finish.
class Deferring final : public Filter {
 public:
  explicit Deferring(std::vector<std::string>& log) : log_(log) {}
  std::string_view name() const noexcept override { return "Deferring"; }
  asio::awaitable<void> apply(ExchangeContext& c, WorkloadMessage& m) override {
    return apply_started(*this, c, m);
  }
  std::optional<asio::awaitable<void>> start(ExchangeContext&, WorkloadMessage& m) override {
    log_.push_back("deferring start");
    if (!m.request) return std::nullopt;
    return rest();
  }

 private:
  asio::awaitable<void> rest() {
    co_await yield_once();
    log_.push_back("deferring rest");
  }
  std::vector<std::string>& log_;
};

// Only `apply`, which waits before it records.
class Waiting final : public Filter {
 public:
  explicit Waiting(std::vector<std::string>& log) : log_(log) {}
  std::string_view name() const noexcept override { return "Waiting"; }
  asio::awaitable<void> apply(ExchangeContext&, WorkloadMessage&) override {
    co_await yield_once();
    log_.push_back("waiting");
  }

 private:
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

TEST(FilterStart, UnregisteredDelayIsSkippedOnlyWhenItsWindowNeverOpens) {
  auto clocks = std::make_shared<testing::FakeClocks>();
  ExchangeContext context(std::make_shared<ProxiedConnection>());
  WorkloadMessage message;
  for (uint64_t window : {0u, 30u}) {
    DefaultUnregisteredAgentHandling handling(
        std::make_unique<UnregisteredAgentDelayOps>(0, window, clocks));
    EXPECT_EQ(handling.never_delays(), window == 0) << window;
    filters::UnregisterAgentDelay filter(handling.clone());
    EXPECT_EQ(filter.start(context, message).has_value(), window != 0) << window;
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
