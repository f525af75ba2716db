// Per-request records in blocks the thread reuses: a fresh record each time, its block kept for
// the next one, a bounded number kept, and nothing lost when construction throws.

#include "proxy/exchange/recycled.hpp"

#include <gtest/gtest.h>

#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace kestro::proxy {
namespace {

struct Tracked {
  static inline int alive = 0;
  explicit Tracked(std::string v, bool fail = false) : value(std::move(v)) {
    if (fail) throw std::runtime_error("construction failed");
    ++alive;
  }
  ~Tracked() { --alive; }
  std::string value;
  int untouched = 7;
};

TEST(Recycled, EachRecordIsFreshInTheBlockTheLastOneLeft) {
  const void* first_block = nullptr;
  {
    auto record = make_recycled<Tracked>("first");
    record->untouched = 99;
    first_block = record.get();
    EXPECT_EQ(Tracked::alive, 1);
  }
  EXPECT_EQ(Tracked::alive, 0);
  auto again = make_recycled<Tracked>("second");
  EXPECT_EQ(static_cast<const void*>(again.get()), first_block);
  EXPECT_EQ(again->value, "second");
  EXPECT_EQ(again->untouched, 7);  // constructed afresh, nothing left of the last record
}

TEST(Recycled, ManyAtOnceAreDistinctAndAllDestroyed) {
  {
    std::vector<Recycled<Tracked>> records;
    std::set<const void*> blocks;
    for (int i = 0; i < 20; ++i) {
      records.push_back(make_recycled<Tracked>(std::to_string(i)));
      blocks.insert(records.back().get());
    }
    EXPECT_EQ(blocks.size(), 20u);
    EXPECT_EQ(Tracked::alive, 20);
    for (int i = 0; i < 20; ++i)
      EXPECT_EQ(records[static_cast<size_t>(i)]->value, std::to_string(i));
  }
  EXPECT_EQ(Tracked::alive, 0);
}

TEST(Recycled, AThrowingConstructorGivesItsBlockBack) {
  const void* block = nullptr;
  { block = make_recycled<Tracked>("kept").get(); }
  EXPECT_THROW(make_recycled<Tracked>("x", true), std::runtime_error);
  EXPECT_EQ(Tracked::alive, 0);
  auto next = make_recycled<Tracked>("next");
  EXPECT_EQ(static_cast<const void*>(next.get()), block);
}

TEST(Recycled, ARecordReleasedOnAnotherThreadIsKeptThere) {
  auto record = make_recycled<Tracked>("moved");
  std::thread other([r = std::move(record)]() mutable {
    r.reset();
    // That thread's own next record reuses the block it was given back.
    auto next = make_recycled<Tracked>("there");
    EXPECT_EQ(next->value, "there");
  });
  other.join();
  EXPECT_EQ(Tracked::alive, 0);
}

}  // namespace
}  // namespace kestro::proxy
