#pragma once
// The asynchronous runtime: one io_context per worker thread (one per processor by default), each
// run by exactly that thread, a pool of threads for blocking calls shared by them, and the one way
// to start a task.
//
// The first context is the program's main one (`Runtime::executor()`). The contexts take the
// connections: a listener accepts on its own context and hands each accepted connection to the
// next context in turn (`next_worker_executor`; the main context among them unless the runtime
// sets it apart, `RuntimeOptions::main_takes_connections`), so that a connection's whole life (its strand,
// its TLS, its upstream connections) stays on one thread and its steps never wake another.
// State shared between connections is locked (a mutex, `AsyncMutex`, `AsyncRwLock`), and an
// operation completed on another thread resumes its task on the task's own executor
// (`Completion`).
//
// Every task is started with `spawn`, which gives it a fresh task id and the tenant of the code
// that spawns it, and runs its coroutine on a `TaskExecutor` (or, on a strand, a
// `StrandTaskExecutor`) so that the context follows the coroutine across worker threads
// (base/task_context.hpp). Blocking work runs on the pool with `spawn_blocking` and its result
// comes back as an awaitable.
//
// Long-lived tasks (listeners, connections) go into a `TaskGroup` (base/task_group.hpp); the
// runtime's own group, `Runtime::tasks()`, is drained when the runtime shuts down.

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
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>

#include "base/async_completion.hpp"
#include "base/clock.hpp"
#include "base/duration.hpp"
#include "base/error.hpp"
#include "base/executors.hpp"
#include "base/spawn.hpp"
#include "base/task_context.hpp"

namespace kestro {

class TaskGroup;  // base/task_group.hpp

enum class RuntimeError { ThreadStart = 1 };
constexpr std::string_view error_domain(RuntimeError) { return "runtime"; }

// Threads for blocking calls, one pool per io_context (an Asio service of it); the worker contexts
// of a runtime hand their jobs to the main context's pool, so the maximum holds for the whole
// runtime. Threads are started on demand, up to the maximum, and kept until the io_context shuts
// down; jobs beyond the maximum wait in a queue. At shut-down, running jobs are awaited and queued
// ones dropped.
class BlockingPool final : public boost::asio::execution_context::service {
 public:
  static constexpr size_t kDefaultMaxThreads = 512;
  static boost::asio::execution_context::id id;

  explicit BlockingPool(boost::asio::execution_context& context,
                        size_t max_threads = kDefaultMaxThreads);
  // A pool of `context` whose jobs run on `shared`, which must outlive it.
  BlockingPool(boost::asio::execution_context& context, BlockingPool& shared);
  ~BlockingPool() override;

  void submit(std::move_only_function<void()> job);
  size_t max_threads() const noexcept { return shared_ ? shared_->max_threads() : max_threads_; }
  size_t thread_count() const;

 private:
  void shutdown() override;
  void run_worker();

  BlockingPool* const shared_ = nullptr;
  const size_t max_threads_;
  mutable std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::move_only_function<void()>> queue_;
  std::vector<std::thread> threads_;
  size_t idle_ = 0;
  bool stopping_ = false;
};

// The processors the calling thread may run on (its affinity set, which a process inherits from
// `taskset` or its cgroup's cpuset); the machine's count where the set cannot be read.
size_t available_processors() noexcept;

struct RuntimeOptions {
  // How many io_contexts the runtime has, each run by a thread of its own; 0: one per processor
  // the process may run on (`available_processors`).
  size_t worker_threads = 0;
  size_t max_blocking_threads = BlockingPool::kDefaultMaxThreads;
  // The clocks of the shut-down drain; null: the system clocks.
  std::shared_ptr<const Clocks> clocks = nullptr;
  // How long each step of the shut-down drain may take (see `Runtime::shutdown`).
  Duration drain_limit = Duration::from_secs(10);
  // Whether the main context takes its turn at connections (`next_worker_executor`) like the
  // others. When false, the main context and its thread come on top of the `worker_threads`
  // ones and no turn ever names it: the program's long-lived tasks there (a control-plane
  // connection, a reporter) never share a thread with a connection, nor a connection with them.
  bool main_takes_connections = true;
};

class Runtime {
 public:
  static Result<std::unique_ptr<Runtime>> create(RuntimeOptions options = {});
  // Shuts down (see `shutdown`) unless that was done already.
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  // The program's main context (the first worker's).
  boost::asio::io_context::executor_type executor() noexcept { return executors_.front(); }
  size_t worker_threads() const noexcept { return threads_.size(); }
  // The context of worker `index` (< worker_threads(), which counts the main context set apart
  // too; 0 is the main context).
  boost::asio::io_context::executor_type worker_executor(size_t index) const noexcept {
    return executors_[index];
  }

  // The group of the program's long-lived tasks, drained at shut-down.
  TaskGroup& tasks() noexcept { return *tasks_; }

  // Drains `tasks()` (a graceful cancel, then after `drain_limit` a forced one, then at most
  // another `drain_limit`), then stops the workers and joins them, then the blocking pool. Tasks
  // still unfinished, in the group or not, on any context, are destroyed (while every context
  // still exists: a task parked on one may hold a socket of another). True when the group drained in time.
  // Never call it from a worker thread; later calls return the first one's answer.
  bool shutdown();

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
  class Context;  // an io_context whose pending handlers can be destroyed before it is

  Runtime(RuntimeOptions options, size_t contexts);

  std::vector<std::unique_ptr<Context>> contexts_;  // [0] is the main context
  std::vector<IoExecutor> executors_;               // theirs, in the same order
  std::vector<boost::asio::executor_work_guard<IoExecutor>> work_;
  std::vector<std::thread> threads_;
  std::shared_ptr<const Clocks> clocks_;
  Duration drain_limit_;
  std::unique_ptr<TaskGroup> tasks_;
  std::optional<bool> drained_;  // set by the first shutdown
};

// The executor for a new connection (or any unit of work that should live on one thread): the next
// of the runtime's worker contexts in turn when `executor` belongs to a runtime, else the
// io_context of `executor` itself (a plain io_context, as in tests). Safe from any thread.
IoExecutor next_worker_executor(const boost::asio::any_io_executor& executor);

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
  BlockingPool& pool =
      asio::use_service<BlockingPool>(asio::query(executor, asio::execution::context));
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
    std::optional<R> result = co_await asio::async_initiate<
        const asio::use_awaitable_t<>&, void(std::exception_ptr, std::optional<R>)>(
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
