#include <atomic>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "controlplane/tokens/cloud_access_token.hpp"
#include "controlplane/tokens/test_tokens.hpp"
#include "controlplane/tokens/token_expiry.hpp"
#include "controlplane/tokens/token_provider.hpp"
#include "testing/fake_clocks.hpp"
#include "testing/log_capture.hpp"
#include "testing/run_awaitable.hpp"

namespace kestro::controlplane {
namespace {

namespace asio = boost::asio;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

UtcSeconds at(int64_t secs) { return UtcSeconds(std::chrono::seconds(secs)); }

std::string message_of(const Result<UtcSeconds>& r) { return r ? "" : r.error().message(); }

TEST(ComputeExpiresAt, BoundsAndTheThreeErrors) {
  constexpr int64_t kBase = 1714564800;  // 2024-05-01 12:00:00 UTC
  struct Case {
    int64_t base;
    std::optional<int64_t> exp;
    int64_t expires_in;
    std::optional<int64_t> expected;
    const char* error;
  };
  const std::vector<Case> cases = {
      {kBase, std::nullopt, 3600, kBase + 3600, ""},
      {kBase, kBase + 100, 3600, kBase + 100, ""},    // exp earlier
      {kBase, kBase + 7200, 3600, kBase + 3600, ""},  // base + expires_in earlier
      {kBase, std::nullopt, -10, kBase - 10, ""},
      {-8000000000000, std::nullopt, kMaxExpiresInSecs, std::nullopt,
       "The access token expiration date could not be calculated: -251540-02-03 09:46:40 UTC + "
       "9223372036854775"},
      {kBase, std::nullopt, kMaxExpiresInSecs + 1, std::nullopt,
       "The access token expires_in period is invalid: 9223372036854776"},
      {kBase, std::nullopt, -kMaxExpiresInSecs - 1, std::nullopt,
       "The access token expires_in period is invalid: -9223372036854776"},
      {kBase, std::nullopt, INT64_MIN, std::nullopt,
       "The access token expires_in period is invalid: -9223372036854775808"},
      {kBase, kBase + 5, kMaxExpiresInSecs + 1, kBase + 5, ""},  // the error yields to exp
      {kBase, kBase + 5, INT64_MAX, kBase + 5, ""},
      {kMaxUtcSecs + 1, std::nullopt, 0, std::nullopt,
       "The given timestamp is invalid: 8210266876800"},
      {kMinUtcSecs - 1, std::nullopt, 0, std::nullopt,
       "The given timestamp is invalid: -8334601228801"},
      {kMaxUtcSecs, std::nullopt, 0, kMaxUtcSecs, ""},
      {kMinUtcSecs, std::nullopt, 0, kMinUtcSecs, ""},
      {kMaxUtcSecs, std::nullopt, 1, std::nullopt,
       "The access token expiration date could not be calculated: +262142-12-31 23:59:59 UTC + 1"},
      {kBase, std::nullopt, kBase * 0 + 1, kBase + 1, ""},
      {kMaxUtcSecs, kBase, 1, kBase, ""},            // a sum error yields to exp
      {kBase, kMaxUtcSecs + 1, 10, kBase + 10, ""},  // an unrepresentable exp is ignored
      {kMaxUtcSecs, kMaxUtcSecs + 1, 1, std::nullopt,
       "The access token expiration date could not be calculated: +262142-12-31 23:59:59 UTC + 1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.base) + " " + std::to_string(c.expires_in));
    auto r = compute_expires_at(c.base, c.exp, c.expires_in);
    if (c.expected) {
      ASSERT_TRUE(r) << r.error().message();
      EXPECT_EQ(*r, at(*c.expected));
    } else {
      EXPECT_EQ(message_of(r), c.error);
    }
  }
}

TEST(ComputeExpiresAt, ASumNearTheLargestLifetimeIsAccepted) {
  // kMaxExpiresInSecs is far beyond the calendar, so only a base near the minimum can use it.
  auto r = compute_expires_at(kMinUtcSecs, std::nullopt, kMaxUtcSecs - kMinUtcSecs);
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, at(kMaxUtcSecs));
  EXPECT_TRUE(compute_expires_at(0, std::nullopt, kMaxUtcSecs));
}

TEST(FormatUtc, YearsInsideAndOutsideFourDigits) {
  EXPECT_EQ(format_utc(0), "1970-01-01 00:00:00 UTC");
  EXPECT_EQ(format_utc(1714564800), "2024-05-01 12:00:00 UTC");
  EXPECT_EQ(format_utc(-1), "1969-12-31 23:59:59 UTC");
  EXPECT_EQ(format_utc(253402300800), "+10000-01-01 00:00:00 UTC");
  EXPECT_EQ(format_utc(-62167219201), "-0001-12-31 23:59:59 UTC");
  EXPECT_EQ(format_utc(kMinUtcSecs), "-262143-01-01 00:00:00 UTC");
}

TEST(IsExpiring, FiveSecondsBeforeExpiryAtFullResolution) {
  SystemTime now{std::chrono::seconds(1000)};
  EXPECT_TRUE(is_expiring(at(1005), now));
  EXPECT_FALSE(is_expiring(at(1005), now - std::chrono::nanoseconds(1)));
  EXPECT_FALSE(is_expiring(at(1006), now + std::chrono::nanoseconds(999'999'999)));
  EXPECT_TRUE(is_expiring(at(1000), now));
  // The margin is dropped where it would leave the calendar.
  EXPECT_TRUE(is_expiring(at(kMinUtcSecs + 4), SystemTime{}));
}

TEST(KestroIdpAccessToken, ParseTakesExpAsTheExpiryAndRequiresIt) {
  SystemTime now{std::chrono::seconds(test_tokens::kNow)};
  std::string token = test_tokens::unsigned_token(
      R"({"alg":"RS256","kid":"k"})", R"({"iss":"https://a.id.b.c","exp":100,"sub":"x"})");
  auto parsed = KestroIdpAccessToken::parse(token, now);
  ASSERT_TRUE(parsed) << parsed.error().message();
  EXPECT_EQ(parsed->expires_at, at(100));  // already expired: parse does not care
  EXPECT_EQ(parsed->claims.iss, "https://a.id.b.c");
  EXPECT_EQ(parsed->access_token, token);

  auto no_exp = KestroIdpAccessToken::parse(
      test_tokens::unsigned_token(R"({"alg":"RS256"})", R"({"iss":"x"})"), now);
  ASSERT_FALSE(no_exp);
  EXPECT_EQ(no_exp.error().message(), "missing required claim: exp");

  auto far = KestroIdpAccessToken::parse(
      test_tokens::unsigned_token(R"({"alg":"RS256"})", R"({"iss":"x","exp":8210266876800})"), now);
  ASSERT_FALSE(far);
  EXPECT_EQ(far.error().message(),
            "The access token expires_in period is invalid: 9223372036854775807");

  EXPECT_FALSE(KestroIdpAccessToken::parse("not a token", now));
  EXPECT_FALSE(KestroIdpAccessToken::parse(
      test_tokens::unsigned_token(R"({"alg":"RS256"})", R"({"exp":1})"), now));  // no iss
}

KestroIdpAccessToken idp(std::string text, int64_t expires_at) {
  return KestroIdpAccessToken{
      std::move(text), at(expires_at), {"https://acme.id.eu.kestro.io", expires_at}};
}

// A fetcher that takes one second of the fake clock per fetch and counts its calls.
class SlowFetcher final : public TokenFetching {
 public:
  SlowFetcher(std::shared_ptr<testing::FakeClocks> clocks, bool fail)
      : clocks_(std::move(clocks)), fail_(fail) {}
  asio::awaitable<Result<CloudAccessToken>> fetch_token() override {
    int n = ++calls;
    co_await clocks_->sleep_for(Duration::from_secs(1));
    if (fail_) co_return fail("agent controller unreachable");
    co_return CloudAccessToken(
        idp("fresh-" + std::to_string(n), unix_seconds(clocks_->wall_now()) + 3600));
  }
  std::atomic<int> calls{0};

 private:
  std::shared_ptr<testing::FakeClocks> clocks_;
  bool fail_;
};

struct ProviderFixture {
  explicit ProviderFixture(std::optional<CloudAccessToken> initial, bool failing = false)
      : store(std::make_shared<InMemoryTokenStore>(std::move(initial))),
        fetcher(std::make_shared<SlowFetcher>(clocks, failing)),
        provider(store, fetcher, clocks) {}

  // Starts `n` callers; their outcomes land in `outcomes`.
  void call(int n) {
    for (int i = 0; i < n; ++i) {
      asio::co_spawn(
          io,
          [this]() -> asio::awaitable<void> {
            outcomes.push_back(co_await provider.try_get_token());
          },
          asio::detached);
    }
    poll();
  }
  // Runs what is ready; the io_context stops whenever it runs out of work, so restart it first.
  void poll() {
    io.restart();
    io.poll();
  }

  asio::io_context io;
  std::shared_ptr<testing::FakeClocks> clocks = std::make_shared<testing::FakeClocks>();
  std::shared_ptr<InMemoryTokenStore> store;
  std::shared_ptr<SlowFetcher> fetcher;
  TokenProvider provider;
  std::vector<Result<std::optional<CloudAccessToken>>> outcomes;
};

TEST(TokenProvider, AHundredConcurrentCallersShareOneFetchPerExpiry) {
  ProviderFixture f(CloudAccessToken(idp("old", test_tokens::kNow + 5)));
  f.call(100);
  EXPECT_EQ(f.fetcher->calls, 1);
  EXPECT_TRUE(f.outcomes.empty());
  f.clocks->advance(Duration::from_secs(1));
  f.poll();
  ASSERT_EQ(f.outcomes.size(), 100u);
  for (const auto& o : f.outcomes) {
    ASSERT_TRUE(o && *o);
    EXPECT_EQ((*o)->access_token(), "fresh-1");
  }
  // The fresh token is served without fetching until it is about to expire.
  f.outcomes.clear();
  f.call(100);
  EXPECT_EQ(f.fetcher->calls, 1);
  EXPECT_EQ(f.outcomes.size(), 100u);
  f.outcomes.clear();
  f.clocks->advance(Duration::from_secs(3600 - 5));  // now = expiry - 5 s
  f.call(100);
  EXPECT_EQ(f.fetcher->calls, 2);
  f.clocks->advance(Duration::from_secs(1));
  f.poll();
  ASSERT_EQ(f.outcomes.size(), 100u);
  EXPECT_EQ((*f.outcomes[99])->access_token(), "fresh-2");
}

TEST(TokenProvider, RefreshesExactlyFiveSecondsBeforeExpiry) {
  {
    ProviderFixture f(CloudAccessToken(idp("old", test_tokens::kNow + 6)));
    // Now is 5 s and 1 ns... before: wall time moves by whole nanoseconds.
    f.clocks->set_wall(f.clocks->wall_now() + std::chrono::nanoseconds(999'999'999));
    f.call(1);
    EXPECT_EQ(f.fetcher->calls, 0);
    ASSERT_EQ(f.outcomes.size(), 1u);
    EXPECT_EQ((*f.outcomes[0])->access_token(), "old");
    f.clocks->set_wall(f.clocks->wall_now() + std::chrono::nanoseconds(1));
    f.call(1);
    EXPECT_EQ(f.fetcher->calls, 1);
    f.clocks->advance(Duration::from_secs(1));
    f.poll();
  }
}

TEST(TokenProvider, EmptyStoreAndFailedFetch) {
  testing::LogCapture logs(log::LevelFilter::Info);
  {
    ProviderFixture f(std::nullopt);
    f.call(2);
    EXPECT_EQ(f.fetcher->calls, 0);
    ASSERT_EQ(f.outcomes.size(), 2u);
    ASSERT_FALSE(f.outcomes[0]);
    EXPECT_EQ(f.outcomes[0].error().message(), "The agent is not registered.");
  }
  {
    ProviderFixture f(CloudAccessToken(idp("old", test_tokens::kNow)), true);
    f.call(3);
    f.clocks->advance(Duration::from_secs(1));
    f.poll();
    EXPECT_EQ(f.fetcher->calls, 1);
    ASSERT_EQ(f.outcomes.size(), 3u);
    for (const auto& o : f.outcomes) {
      ASSERT_FALSE(o);
      EXPECT_EQ(o.error().message(),
                "Unable to get a new token from Agent Controller: agent controller unreachable");
    }
    // The old token stays; the next call tries again.
    auto kept = testing::run_awaitable(f.store->token());
    EXPECT_EQ(kept->access_token(), "old");
    f.call(1);
    EXPECT_EQ(f.fetcher->calls, 2);
    f.clocks->advance(Duration::from_secs(1));
    f.poll();
  }
  auto lines = logs.lines();
  ASSERT_GE(lines.size(), 4u);
  EXPECT_THAT(
      lines[0],
      HasSubstr("WARN kestro_controlplane::connection::token - The agent is not registered."));
  EXPECT_THAT(
      lines[2],
      HasSubstr(
          "INFO kestro_controlplane::connection::token - Token expired or expiring momentarily. Refreshing token."));
  EXPECT_THAT(
      logs.text(),
      HasSubstr(
          "ERROR kestro_controlplane::connection::token - Unable to get a new token from Agent Controller: agent controller unreachable"));
  // One error line per refresh, not per waiting caller.
  size_t errors = 0;
  for (const auto& l : lines) errors += l.find(" ERROR ") != std::string::npos;
  EXPECT_EQ(errors, 2u);
  EXPECT_EQ(logs.text().find("old"), std::string::npos);
}

TEST(TokenStores, StaticTokenKeepsItsOwnAndInMemoryReplaces) {
  StaticToken fixed(CloudAccessToken(idp("fixed", 10)));
  testing::run_awaitable(fixed.set_token(CloudAccessToken(idp("other", 20))));
  EXPECT_EQ(testing::run_awaitable(fixed.token())->access_token(), "fixed");
  EXPECT_EQ(testing::run_awaitable([&]() -> asio::awaitable<std::string> {
              co_return (co_await fixed.fetch_token())->access_token();
            }()),
            "fixed");
  InMemoryTokenStore store;
  EXPECT_FALSE(testing::run_awaitable(store.token()));
  testing::run_awaitable(store.set_token(CloudAccessToken(idp("a", 10))));
  testing::run_awaitable(store.set_token(CloudAccessToken(idp("b", 10))));
  EXPECT_EQ(testing::run_awaitable(store.token())->access_token(), "b");
}

TEST(CloudAccessToken, DebugStringHidesTheToken) {
  CloudAccessToken token(idp("SECRET-CANARY", 100));
  std::string text = debug_string(token);
  EXPECT_EQ(text,
            "CloudAccessToken { kind: FromKestroIdp, iss: \"https://acme.id.eu.kestro.io\", "
            "expires_at: 1970-01-01 00:01:40 UTC, access_token: <redacted> }");
}

}  // namespace
}  // namespace kestro::controlplane
