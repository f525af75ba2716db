#include "base/processors.hpp"

#include <sched.h>

#include <algorithm>
#include <thread>

namespace kestro {

size_t usable_processors() noexcept {
  const size_t machine = std::max(1u, std::thread::hardware_concurrency());
  // Room for more processors than the machine reports, in case the mask names some beyond that
  // count.
  const size_t room = std::max<size_t>(machine, CPU_SETSIZE) * 2;
  cpu_set_t* mask = CPU_ALLOC(room);
  if (mask == nullptr) return machine;
  const size_t bytes = CPU_ALLOC_SIZE(room);
  CPU_ZERO_S(bytes, mask);
  size_t usable = machine;
  if (::sched_getaffinity(0, bytes, mask) == 0) {
    const int count = CPU_COUNT_S(bytes, mask);
    if (count > 0) usable = static_cast<size_t>(count);
  }
  CPU_FREE(mask);
  return usable;
}

}  // namespace kestro
