#include "base/backoff.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <vector>

namespace kestro {
namespace {

using D = Duration;

std::vector<D> steps(ExponentialBackoff b, int n) {
  std::vector<D> out;
  for (int i = 0; i < n; ++i) {
    next_backoff(b);
    out.push_back(b.current);
  }
  return out;
}

TEST(NextBackoff, DoublesUpToTheMaximum) {
  ExponentialBackoff b{D::from_millis(1), D::from_millis(1), D::from_secs(10), 2};
  auto got = steps(b, 15);
  for (int i = 0; i < 13; ++i)
    EXPECT_EQ(got[i], D::from_millis(2ull << i)) << i;  // 2 ms .. 8.192 s
  EXPECT_EQ(got[13], D::from_secs(10));
  EXPECT_EQ(got[14], D::from_secs(10));
}

TEST(NextBackoff, EdgeCases) {
  constexpr uint64_t kU64Max = std::numeric_limits<uint64_t>::max();
  struct Case {
    const char* name;
    ExponentialBackoff start;
    D expected;
  };
  const Case cases[] = {
      {"nanoseconds carry into seconds",
       {D::from_millis(600), D::from_millis(600), D::from_secs(10), 2},
       D::from_millis(1200)},
      {"factor 1 never grows",
       {D::from_secs(3), D::from_secs(3), D::from_secs(10), 1},
       D::from_secs(3)},
      {"factor 0 drops to zero",
       {D::from_secs(3), D::from_secs(3), D::from_secs(10), 0},
       D::zero()},
      {"max below current lowers it",
       {D::from_secs(20), D::from_secs(20), D::from_secs(5), 2},
       D::from_secs(5)},
      {"equal to max keeps the product",
       {D::from_secs(5), D::from_secs(5), D::from_secs(10), 2},
       D::from_secs(10)},
      {"seconds overflow saturates, then max",
       {D::from_secs(1ull << 63), D::from_secs(1), D::max(), 2},
       D::max()},
      // max / 3 seconds times 3 is exactly the largest second count; only the nanoseconds'
      // carry of 2 overflows it.
      {"carry overflow saturates",
       {D(kU64Max / 3, 999'999'999), D::from_secs(1), D::max(), 3},
       D::max()},
      {"the largest second count without carry is exact",
       {D(kU64Max / 3, 333'333'332), D::from_secs(1), D::max(), 3},
       D(kU64Max, 999'999'996)},
  };
  for (const auto& c : cases) {
    ExponentialBackoff b = c.start;
    next_backoff(b);
    EXPECT_EQ(b.current, c.expected) << c.name;
    EXPECT_EQ(b.initial, c.start.initial) << c.name;
  }
  // A saturated product is capped by a smaller max.
  ExponentialBackoff b{D::from_secs(1ull << 63), D::from_secs(1), D::from_secs(60), 2};
  next_backoff(b);
  EXPECT_EQ(b.current, D::from_secs(60));
  // Zero stays zero until reset.
  ExponentialBackoff z{D::from_secs(3), D::from_secs(3), D::from_secs(10), 0};
  next_backoff(z);
  z.factor = 2;
  next_backoff(z);
  EXPECT_EQ(z.current, D::zero());
}

TEST(NextBackoff, ResetRestoresInitialOnly) {
  ExponentialBackoff b{D::from_secs(1), D::from_secs(1), D::from_secs(30), 2};
  for (int i = 0; i < 4; ++i) next_backoff(b);
  EXPECT_EQ(b.current, D::from_secs(16));
  b.reset();
  EXPECT_EQ(b.current, D::from_secs(1));
  EXPECT_EQ(b.max, D::from_secs(30));
  EXPECT_EQ(b.factor, 2u);
}

TEST(Duration, ClampsWhenConvertedToTimers) {
  EXPECT_EQ(D::max().to_chrono(), std::chrono::nanoseconds::max());
  EXPECT_EQ(D(1, 5).to_chrono(), std::chrono::nanoseconds(1'000'000'005));
  EXPECT_EQ(D::from_chrono(std::chrono::seconds(-3)), D::zero());
  EXPECT_EQ(D::from_secs(1).saturating_sub(D::from_secs(2)), D::zero());
  EXPECT_EQ(D::max().saturating_add(D::from_nanos(1)), D::max());
  EXPECT_EQ(D(2, 100).saturating_sub(D(1, 200)), D(0, 999'999'900));
}

}  // namespace
}  // namespace kestro
