#pragma once
// Test data whose order shows a lost, repeated or swapped piece: "0,1,2,3,..." cut to `size`
// bytes, so that no two stretches of a transfer look alike.

#include <cstddef>
#include <string>

namespace kestro::testing {

inline std::string numbered_bytes(size_t size) {
  std::string out;
  out.reserve(size + 16);
  for (size_t i = 0; out.size() < size; ++i) out += std::to_string(i) + ",";
  out.resize(size);
  return out;
}

}  // namespace kestro::testing
