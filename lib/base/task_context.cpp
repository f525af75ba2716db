#include "base/task_context.hpp"

#include <atomic>

namespace kestro {

namespace {

thread_local TaskContext* current_context = nullptr;
std::atomic<uint64_t> last_task_id{0};

}  // namespace

[[gnu::noinline]] TaskContext* current_task() noexcept { return current_context; }

uint64_t next_task_id() noexcept {
  return last_task_id.fetch_add(1, std::memory_order_relaxed) + 1;
}

[[gnu::noinline]] TaskContextGuard::TaskContextGuard(TaskContext* context) noexcept
    : previous_(current_context) {
  current_context = context;
}

[[gnu::noinline]] TaskContextGuard::~TaskContextGuard() { current_context = previous_; }

}  // namespace kestro
