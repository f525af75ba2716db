#pragma once
// How many processors this process may run on.

#include <cstddef>

namespace kestro {

// The processors the calling thread may run on (its affinity mask: what `taskset` or a cpuset
// leaves it), at least 1; the machine's count when the mask cannot be read. The runtime makes one
// context per processor of this count by default: more contexts than that would only take turns
// on the same processors, each turn a wake-up and a switch.
size_t usable_processors() noexcept;

}  // namespace kestro
