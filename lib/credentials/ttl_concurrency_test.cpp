// The TTL map behind its read-write lock under many threads: mixed lookups, insertions and
// purges from tasks on a 16-thread io_context, with the wall clock moving meanwhile. Built also
// as its own program for the ThreadSanitizer configuration (preset "tsan").
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>

#include "base/async_rwlock.hpp"
#include "credentials/ttl_cache.hpp"
#include "fake_clocks.hpp"

namespace kestro::credentials {
namespace {

namespace asio = boost::asio;
using Map = TtlHashMap<std::string, std::string>;

TEST(TtlConcurrency, SixteenThreadsOfMixedGetInsertAndPurge) {
  constexpr int kThreads = 16;
  constexpr int kTasks = 64;
  constexpr int kSteps = 300;
  auto clocks = std::make_shared<testing::FakeClocks>();
  auto cache = std::make_shared<RwLocked<Map>>(std::make_unique<Map>(clocks));
  asio::io_context io(kThreads);

  std::atomic<int> readers{0};
  std::atomic<int> writers{0};
  std::atomic<bool> overlap{false};
  std::atomic<uint64_t> hits{0};
  std::atomic<int> finished{0};

  auto task = [&](int id) -> asio::awaitable<void> {
    for (int step = 0; step < kSteps; ++step) {
      std::string key = "k" + std::to_string((id * 7 + step) % 97);
      int kind = (id + step) % 10;
      if (kind < 6) {
        auto g = co_await cache->read();
        readers.fetch_add(1);
        if (writers.load() != 0) overlap = true;
        if (const auto* v = g->get(key)) {
          if (v->size() > 0) hits.fetch_add(1);
        }
        (void)g->len();
        readers.fetch_sub(1);
      } else if (kind < 9) {
        auto g = co_await cache->write();
        if (writers.fetch_add(1) != 0 || readers.load() != 0) overlap = true;
        g->insert(key, "value-" + std::to_string(step),
                  clocks->wall_now() + std::chrono::seconds(step % 5));
        writers.fetch_sub(1);
      } else {
        auto g = co_await cache->write();
        if (writers.fetch_add(1) != 0 || readers.load() != 0) overlap = true;
        g->purge_expired();
        (void)g->keys();
        writers.fetch_sub(1);
        clocks->advance(Duration::from_secs(1));
      }
    }
    finished.fetch_add(1);
  };
  for (int i = 0; i < kTasks; ++i) {
    asio::co_spawn(asio::make_strand(io), task(i), asio::detached);
  }
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) threads.emplace_back([&] { io.run(); });
  for (auto& t : threads) t.join();

  EXPECT_EQ(finished.load(), kTasks);
  EXPECT_FALSE(overlap.load()) << "a writer overlapped another holder of the lock";
  EXPECT_GT(hits.load(), 0u);
}

}  // namespace
}  // namespace kestro::credentials
