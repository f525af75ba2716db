#pragma once
// `spawn`: every task starts with a fresh task id and the tenant of the code that spawns it, and
// runs its coroutine on a `TaskExecutor` (or, on a strand, a `StrandTaskExecutor`), which
// installs its context whenever it resumes (base/task_context.hpp).

#include <memory>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>

#include "base/error.hpp"
#include "base/executors.hpp"
#include "base/task_context.hpp"

namespace kestro {

namespace detail {
std::shared_ptr<TaskContext> child_context();
std::shared_ptr<TaskContext> task_context_of(const boost::asio::any_io_executor& ex);
}  // namespace detail

// Starts `task` as a new task on `executor`: an io_context executor, a strand of one (each
// connection runs on a strand of its own), a task's executor (`co_await this_coro::executor`
// inside a task: the new task runs on the same strand, if any, but in a context of its own), or
// the runtime. The task gets a fresh id and the tenant of the calling code. `token` receives the
// completion as with `co_spawn`: (std::exception_ptr, T), e.g. `detached`, `use_future`,
// `use_awaitable`.
template <class T, class Token>
auto spawn(IoExecutor executor, boost::asio::awaitable<T> task, Token&& token) {
  return boost::asio::co_spawn(TaskExecutor(std::move(executor), detail::child_context()),
                               std::move(task), std::forward<Token>(token));
}
template <class T, class Token>
auto spawn(StrandExecutor executor, boost::asio::awaitable<T> task, Token&& token) {
  return boost::asio::co_spawn(StrandTaskExecutor(std::move(executor), detail::child_context()),
                               std::move(task), std::forward<Token>(token));
}
template <class T, class Token>
auto spawn(const TaskExecutor& executor, boost::asio::awaitable<T> task, Token&& token) {
  return spawn(executor.inner(), std::move(task), std::forward<Token>(token));
}
template <class T, class Token>
auto spawn(const StrandTaskExecutor& executor, boost::asio::awaitable<T> task, Token&& token) {
  return spawn(executor.inner(), std::move(task), std::forward<Token>(token));
}
// A type-erased executor must hold one of the executors above. The token's result must not depend
// on the executor (true of `detached`, `use_future`, `use_awaitable` and plain handlers).
template <class T, class Token>
auto spawn(const boost::asio::any_io_executor& executor, boost::asio::awaitable<T> task,
           Token&& token) {
  if (const auto* strand = executor.target<StrandTaskExecutor>())
    return spawn(strand->inner(), std::move(task), std::forward<Token>(token));
  if (const auto* strand = executor.target<StrandExecutor>())
    return spawn(*strand, std::move(task), std::forward<Token>(token));
  if (const auto* task_executor = executor.target<TaskExecutor>())
    return spawn(task_executor->inner(), std::move(task), std::forward<Token>(token));
  if (const auto* plain = executor.target<IoExecutor>())
    return spawn(*plain, std::move(task), std::forward<Token>(token));
  fatal("spawn: the executor is not an io_context executor or a strand of one");
}

}  // namespace kestro
