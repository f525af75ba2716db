#include "desktop/common/report.hpp"

#include <gtest/gtest.h>

namespace kestro::desktop {
namespace {

TEST(ErrorReport, CausesOneIndentedSeveralNumbered) {
  EXPECT_EQ(error_report(Error("plain")), "plain");
  EXPECT_EQ(error_report(Error::with_context("outer", Error("inner"))),
            "outer\n\nCaused by:\n    inner");
  EXPECT_EQ(error_report(Error::with_context(
                "a", Error::with_context("b", Error::with_context("c", Error("d"))))),
            "a\n\nCaused by:\n    0: b\n    1: c\n    2: d");
  EXPECT_EQ(error_report(Error::with_context("a", Error("line one\nline two"))),
            "a\n\nCaused by:\n    line one\n    line two");
  EXPECT_EQ(error_report(Error::with_context("a", Error::with_context("x\ny", Error("z")))),
            "a\n\nCaused by:\n    0: x\n       y\n    1: z");
}

}  // namespace
}  // namespace kestro::desktop
