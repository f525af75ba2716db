#pragma once
// `EXPECT_THAT(result.error(), SameError(expected))`: the same kind and message, and the same
// causes, outermost first. The chain is shown when they differ.

#include <gmock/gmock.h>

#include "base/error.hpp"

namespace kestro::testing {

inline bool same_error(const Error& a, const Error& b) {
  const Error* x = &a;
  const Error* y = &b;
  for (; x != nullptr && y != nullptr; x = x->cause(), y = y->cause()) {
    if (x->kind() != y->kind() || x->message() != y->message()) return false;
  }
  return x == y;
}

MATCHER_P(SameError, expected,
          "is the error \"" + format_error_chain(expected) + "\" of " +
              std::string(expected.kind().domain) + " code " +
              std::to_string(expected.kind().code)) {
  *result_listener << "the error \"" << format_error_chain(arg) << "\" of " << arg.kind().domain
                   << " code " << arg.kind().code;
  return same_error(arg, expected);
}

}  // namespace kestro::testing
