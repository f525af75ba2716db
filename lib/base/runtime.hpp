#pragma once
// The asynchronous runtime: one io_context run by one thread per processor, a pool of threads for
// blocking calls, and the one way to start a task.
//
// Every task is started with `spawn`, which gives it a fresh task id and the tenant of the code
// that spawns it, and runs its coroutine on a `TaskExecutor` so that the context follows the
// coroutine across worker threads (base/task_context.hpp). Blocking work runs on the pool with
// `spawn_blocking` and its result comes back as an awaitable.

#include <cstddef>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <condition_variable>
#include <optional>
#include <thread>
#include <type_traits>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>

#include "base/async_completion.hpp"
#include "base/error.hpp"
#include "base/task_context.hpp"

namespace kestro {

using TaskExecutor = BasicTaskExecutor<boost::asio::io_context::executor_type>;

enum class RuntimeError { ThreadStart = 1 };
constexpr std::string_view error_domain(RuntimeError) { return "runtime"; }

// Threads for blocking calls, one pool per io_context (an Asio service of it). Threads are started
// on demand, up to the maximum, and kept until the io_context shuts down; jobs beyond the maximum
// wait in a queue. At shut-down, running jobs are awaited and queued ones dropped.
class BlockingPool final : public boost::asio::execution_context::service {
 public:
  static constexpr size_t kDefaultMaxThreads = 512;
  static boost::asio::execution_context::id id;

  explicit BlockingPool(boost::asio::execution_context& context,
                        size_t max_threads = kDefaultMaxThreads);
  ~BlockingPool() override;

  void submit(std::move_only_function<void()> job);
  size_t max_threads() const noexcept { return max_threads_; }
  size_t thread_count() const;

 private:
  void shutdown() override;
  void run_worker();

  const size_t max_threads_;
  mutable std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::move_only_function<void()>> queue_;
  std::vector<std::thread> threads_;
  size_t idle_ = 0;
  bool stopping_ = false;
};

struct RuntimeOptions {
  size_t worker_threads = 0;  // 0: one per processor
  size_t max_blocking_threads = BlockingPool::kDefaultMaxThreads;
};

class Runtime {
 public:
  static Result<std::unique_ptr<Runtime>> create(RuntimeOptions options = {});
  // Stops the workers and joins them, then the blocking pool; unfinished tasks are destroyed.
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  boost::asio::io_context::executor_type executor() noexcept { return io_.get_executor(); }
  size_t worker_threads() const noexcept { return workers_.size(); }

  // Runs `main` on the runtime and waits for its result (or rethrows its exception). `main` runs
  // without a task id, as the program's own steps do; tasks it spawns get ids. Never call it from
  // a worker thread.
  template <class T>
  T block_on(boost::asio::awaitable<T> main) {
    auto root = std::make_shared<TaskContext>();
    return boost::asio::co_spawn(TaskExecutor(executor(), std::move(root)), std::move(main),
                                 boost::asio::use_future)
        .get();
  }

 private:
  Runtime() = default;

  boost::asio::io_context io_;
  std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> work_;
  std::vector<std::thread> workers_;
};

namespace detail {
std::shared_ptr<TaskContext> child_context();
boost::asio::io_context::executor_type runtime_executor(const boost::asio::any_io_executor& ex);
std::shared_ptr<TaskContext> task_context_of(const boost::asio::any_io_executor& ex);
}  // namespace detail

// Starts `task` as a new task on the io_context of `executor` (a runtime executor, a task's
// executor, or `co_await this_coro::executor` inside a task). The task gets a fresh id and the
// tenant of the calling code. `token` receives the completion as with `co_spawn`:
// (std::exception_ptr, T), e.g. `detached`, `use_future`, `use_awaitable`.
template <class T, class Token>
auto spawn(boost::asio::io_context::executor_type executor, boost::asio::awaitable<T> task,
           Token&& token) {
  return boost::asio::co_spawn(TaskExecutor(std::move(executor), detail::child_context()),
                               std::move(task), std::forward<Token>(token));
}
template <class T, class Token>
auto spawn(const TaskExecutor& executor, boost::asio::awaitable<T> task, Token&& token) {
  return spawn(executor.inner(), std::move(task), std::forward<Token>(token));
}
template <class T, class Token>
auto spawn(const boost::asio::any_io_executor& executor, boost::asio::awaitable<T> task,
           Token&& token) {
  return spawn(detail::runtime_executor(executor), std::move(task), std::forward<Token>(token));
}
template <class T, class Token>
auto spawn(Runtime& runtime, boost::asio::awaitable<T> task, Token&& token) {
  return spawn(runtime.executor(), std::move(task), std::forward<Token>(token));
}

// Runs `f` on the blocking pool of the calling task's io_context and resumes the task with its
// result; an exception thrown by `f` is rethrown in the task. `f` runs in the calling task's
// context (its log lines carry the task's id and it sees the task's tenant).
template <class F>
auto spawn_blocking(F f) -> boost::asio::awaitable<std::invoke_result_t<F&>> {
  namespace asio = boost::asio;
  using R = std::invoke_result_t<F&>;
  auto executor = co_await asio::this_coro::executor;
  BlockingPool& pool = asio::use_service<BlockingPool>(
      asio::query(executor, asio::execution::context));
  auto context = detail::task_context_of(executor);
  if constexpr (std::is_void_v<R>) {
    co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(std::exception_ptr)>(
        [&pool, &context, &f](auto handler) {
          pool.submit([done = Completion<std::exception_ptr>(std::move(handler)),
                       context = std::move(context), f = std::move(f)]() mutable {
            std::exception_ptr error;
            {
              TaskContextGuard guard(context.get());
              try {
                f();
              } catch (...) {
                error = std::current_exception();
              }
            }
            done(error);
          });
        },
        asio::use_awaitable);
  } else {
    std::optional<R> result = co_await asio::async_initiate<const asio::use_awaitable_t<>&,
                                                            void(std::exception_ptr, std::optional<R>)>(
        [&pool, &context, &f](auto handler) {
          pool.submit([done = Completion<std::exception_ptr, std::optional<R>>(std::move(handler)),
                       context = std::move(context), f = std::move(f)]() mutable {
            std::exception_ptr error;
            std::optional<R> value;
            {
              TaskContextGuard guard(context.get());
              try {
                value.emplace(f());
              } catch (...) {
                error = std::current_exception();
              }
            }
            done(error, std::move(value));
          });
        },
        asio::use_awaitable);
    co_return std::move(*result);
  }
}

}  // namespace kestro
