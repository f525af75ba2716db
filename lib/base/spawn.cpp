#include "base/spawn.hpp"

namespace kestro {

namespace asio = boost::asio;

namespace detail {

std::shared_ptr<TaskContext> child_context() {
  const TaskContext* parent = current_task();
  return std::make_shared<TaskContext>(
      TaskContext{next_task_id(), parent ? parent->tenant : nullptr});
}

std::shared_ptr<TaskContext> task_context_of(const asio::any_io_executor& ex) {
  if (const auto* task = ex.target<TaskExecutor>()) return task->context();
  if (const auto* task = ex.target<StrandTaskExecutor>()) return task->context();
  return nullptr;
}

}  // namespace detail

}  // namespace kestro
