#pragma once
// The delay record behind every retry loop: after a failure wait `current`, then step it; after a
// success reset it.

#include <cstdint>

#include "base/duration.hpp"

namespace kestro {

struct ExponentialBackoff {
  Duration current;
  Duration initial;
  Duration max;
  uint32_t factor = 2;

  void reset() { current = initial; }
};

// Multiplies `current` by `factor`, saturating at the largest duration, then caps it at `max`.
constexpr void next_backoff(ExponentialBackoff& backoff) {
  Duration product = backoff.current.saturating_mul(backoff.factor);
  backoff.current = backoff.max < product ? backoff.max : product;
}

}  // namespace kestro
