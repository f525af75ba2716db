#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "credentials/caches.hpp"
#include "credentials/ttl_cache.hpp"
#include "fake_clocks.hpp"

namespace kestro::credentials {
namespace {

using namespace std::chrono_literals;
using Map = TtlHashMap<std::string, int>;

struct TtlMapTest : ::testing::Test {
  std::shared_ptr<testing::FakeClocks> clocks = std::make_shared<testing::FakeClocks>();
  Map map{clocks};
  SystemTime now() const { return clocks->wall_now(); }
};

TEST_F(TtlMapTest, AnEntryIsLiveOnlyStrictlyBeforeItsExpiry) {
  map.insert("a", 1, now() + 10s);
  map.insert("b", 2, now());       // already expired
  map.insert("c", 3, now() - 1h);  // in the past, accepted
  EXPECT_EQ(map.len(), 3u);
  EXPECT_FALSE(map.is_empty());
  ASSERT_NE(map.get("a"), nullptr);
  EXPECT_EQ(*map.get("a"), 1);
  EXPECT_EQ(map.get("b"), nullptr);
  EXPECT_EQ(map.get("c"), nullptr);
  ASSERT_EQ(map.keys().size(), 1u);
  EXPECT_EQ(*map.keys()[0], "a");
  ASSERT_EQ(map.values().size(), 1u);

  clocks->advance(Duration::from_secs(10));  // expiry == now
  EXPECT_EQ(map.get("a"), nullptr);
  EXPECT_TRUE(map.keys().empty());
  EXPECT_TRUE(map.values().empty());
  EXPECT_EQ(map.len(), 3u);  // still stored until purged
  EXPECT_FALSE(map.is_empty());
  map.purge_expired();
  EXPECT_EQ(map.len(), 0u);
  EXPECT_TRUE(map.is_empty());
}

TEST_F(TtlMapTest, ReinsertReplacesValueExpiryAndInsertionInstant) {
  SystemTime first = now();
  map.insert("k", 1, first + 5s);
  clocks->advance(Duration::from_secs(3));
  map.insert("k", 2, now() + 100s);
  EXPECT_EQ(map.len(), 1u);
  const auto* entry = map.find(std::string("k"));
  ASSERT_NE(entry, nullptr);
  EXPECT_EQ(entry->value, 2);
  EXPECT_EQ(entry->expiry, first + 103s);
  EXPECT_EQ(entry->inserted, first + 3s);
  clocks->advance(Duration::from_secs(50));
  EXPECT_NE(map.get("k"), nullptr);
}

TEST_F(TtlMapTest, TheWallClockDecidesInBothDirections) {
  map.insert("k", 1, now() + 10s);
  clocks->set_wall(now() + 20s);
  EXPECT_EQ(map.get("k"), nullptr);
  clocks->set_wall(now() - 1h);  // set back: the entry lives again
  EXPECT_NE(map.get("k"), nullptr);
}

TEST_F(TtlMapTest, PurgeKeepsLiveEntries) {
  for (int i = 0; i < 100; ++i) map.insert(std::to_string(i), i, now() + std::chrono::seconds(i));
  clocks->advance(Duration::from_secs(50));
  map.purge_expired();
  EXPECT_EQ(map.len(), 49u);  // 51..99
  EXPECT_EQ(map.get("50"), nullptr);
  EXPECT_NE(map.get("51"), nullptr);
}

TEST(NoopTtlCache, KeepsNothing) {
  NoopTtlCache<std::string, int> cache;
  cache.insert("k", 1, SystemTime::max());
  EXPECT_EQ(cache.get("k"), nullptr);
  EXPECT_EQ(cache.len(), 0u);
  EXPECT_TRUE(cache.is_empty());
  EXPECT_TRUE(cache.keys().empty());
  EXPECT_TRUE(cache.values().empty());
  cache.purge_expired();
}

TEST(Purging, FirstPassAtOnceThenOncePerPeriodAndMissedTicksBackToBack) {
  auto clocks = std::make_shared<testing::FakeClocks>();
  auto cache = std::make_shared<RwLocked<Map>>(std::make_unique<Map>(clocks));
  boost::asio::io_context io;
  // Entries put in directly (the test is the only user of the io_context's thread).
  auto put = [&](std::string key, Duration ttl) {
    boost::asio::co_spawn(
        io,
        [&, key, ttl]() -> boost::asio::awaitable<void> {
          auto g = co_await cache->write();
          g->insert(key, 1, add_clamped(clocks->wall_now(), ttl));
        },
        boost::asio::detached);
    io.restart();
    io.poll();
  };
  auto len = [&] {
    size_t n = 0;
    boost::asio::co_spawn(
        io,
        [&]() -> boost::asio::awaitable<void> {
          auto g = co_await cache->read();
          n = g->len();
        },
        boost::asio::detached);
    io.restart();
    io.poll();
    return n;
  };

  put("expired", Duration::from_secs(0));
  put("later", Duration::from_secs(90));
  put("much later", Duration::from_secs(1000));
  boost::asio::cancellation_signal stop;
  bool ended = false;
  boost::asio::co_spawn(
      io, purge_periodically(cache, clocks, Duration::from_secs(60)),
      boost::asio::bind_cancellation_slot(stop.slot(), [&](std::exception_ptr) { ended = true; }));
  io.restart();
  io.poll();
  EXPECT_EQ(len(), 2u) << "the first tick purges at once";

  clocks->advance(Duration::from_secs(59));
  io.restart();
  io.poll();
  put("short", Duration::from_secs(1));  // expires at 60 s, exactly when the tick comes
  clocks->advance(Duration::from_secs(1));
  io.restart();
  io.poll();
  EXPECT_EQ(len(), 2u);

  // Three periods in one step: the missed ticks run back to back, the last at 240 s.
  clocks->advance(Duration::from_secs(180));
  io.restart();
  io.poll();
  EXPECT_EQ(len(), 1u);
  EXPECT_EQ(clocks->pending_sleeps(), 1u);
  stop.emit(boost::asio::cancellation_type::terminal);
  io.restart();
  io.poll();
  EXPECT_TRUE(ended);
}

}  // namespace
}  // namespace kestro::credentials
