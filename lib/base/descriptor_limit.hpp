#pragma once
// The process's limit of open descriptors. A proxy holds two for every connection it forwards,
// and the usual soft limit (1024) is far below what a tool with many keep-alive connections
// needs, while the hard limit usually allows much more: the daemon raises its soft limit to the
// hard limit once, at start.

#include <cstdint>

#include "base/error.hpp"

namespace kestro {

enum class DescriptorLimitError { Read = 1, Raise };
constexpr std::string_view error_domain(DescriptorLimitError) { return "descriptor_limit"; }

struct DescriptorLimits {
  uint64_t soft = 0;  // in force after the call
  uint64_t hard = 0;
};

// Sets RLIMIT_NOFILE's soft limit to its hard limit (nothing to do when they are equal).
Result<DescriptorLimits> raise_descriptor_limit();

}  // namespace kestro
