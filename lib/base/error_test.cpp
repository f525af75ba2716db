#include "base/error.hpp"

#include <gtest/gtest.h>

namespace kestro {
namespace {

enum class SampleError { Broken = 3 };
constexpr std::string_view error_domain(SampleError) { return "sample"; }

TEST(FormatErrorChain, RendersEveryCauseOutermostFirst) {
  struct Case {
    std::vector<std::string> messages;  // outermost first
    std::string expected;
  };
  const Case cases[] = {
      {{"alone"}, "alone"},
      {{"a", "b", "c"}, "a; b; c"},
      // A message that already embeds its cause shows the cause twice.
      {{"outer: inner", "inner"}, "outer: inner; inner"},
      {{"", "b"}, "; b"},
      {{"a", "", "c"}, "a; ; c"},
  };
  for (const auto& c : cases) {
    Error e(c.messages.back());
    for (auto it = c.messages.rbegin() + 1; it != c.messages.rend(); ++it) {
      e = Error::with_context(*it, std::move(e));
    }
    EXPECT_EQ(format_error_chain(e), c.expected);
  }
}

TEST(Error, KeepsKindThroughContext) {
  Error inner(SampleError::Broken, "inner");
  EXPECT_TRUE(inner.is(SampleError::Broken));
  EXPECT_EQ(inner.kind().domain, "sample");
  Error outer = Error::with_context("outer", inner);
  EXPECT_TRUE(outer.is(SampleError::Broken));
  ASSERT_NE(outer.cause(), nullptr);
  EXPECT_EQ(outer.cause()->message(), "inner");
  EXPECT_FALSE(Error("plain").is(SampleError::Broken));
}

// The passed-on error keeps its kind and its causes, into a result of another value type; a
// const result gives a copy and keeps its own.
TEST(Error, PassErrorHandsTheWholeErrorOn) {
  auto inner = [] { return Result<int>(fail(SampleError::Broken, "inner")); };
  auto outer = [&]() -> Result<std::string> {
    Result<int> r = inner();
    if (!r) return pass_error(r);
    return "unreachable";
  };
  Result<std::string> passed = outer();
  ASSERT_FALSE(passed);
  EXPECT_TRUE(passed.error().is(SampleError::Broken));
  EXPECT_EQ(passed.error().message(), "inner");

  const Result<int> held(std::unexpected(Error::with_context("outer", Error("cause"))));
  Status copied = pass_error(held);
  ASSERT_FALSE(copied);
  EXPECT_EQ(format_error_chain(copied.error()), "outer; cause");
  EXPECT_EQ(format_error_chain(held.error()), "outer; cause");
}

TEST(FatalDeathTest, AbortsWithTheMessage) {
  EXPECT_DEATH(fatal("broken invariant"), "fatal: broken invariant");
}

}  // namespace
}  // namespace kestro
