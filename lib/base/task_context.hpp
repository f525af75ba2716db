#pragma once
// The context of an asynchronous task: its id (for log lines) and the tenant it works for.
//
// Asio has no task-local storage, so the context travels with the task's executor: every handler
// that resumes the task's coroutine runs through `BasicTaskExecutor`, which installs the context in
// a thread-local slot for the duration of the handler. The context therefore follows the
// coroutine to whichever worker thread resumes it, and `current_task()` on any thread answers for
// the task whose code is running there.

#include <cstdint>
#include <memory>
#include <string>
#include <type_traits>
#include <utility>

#include <boost/asio/execution.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/query.hpp>
#include <boost/asio/require.hpp>

namespace kestro {

// A tenant id, shared by every task in the same tenant scope; the text itself is never copied.
using TenantId = std::shared_ptr<const std::string>;

struct TaskContext {
  // Positive and unique within the process for a spawned task; 0 for the root context under
  // which `Runtime::block_on` drives the program's main (which has no task id).
  uint64_t id = 0;
  // Empty outside a tenant scope. Only the task itself changes it (see tenant scopes).
  TenantId tenant;
};

// The context of the task running on this thread, or null outside any task.
//
// Not inline on purpose: a coroutine may resume on another thread, and a compiler may keep the
// address of a thread-local variable across a suspension point. Reading the slot through a call
// into another translation unit always reads the current thread's slot.
TaskContext* current_task() noexcept;

// A fresh, process-unique task id (1, 2, 3 ...).
uint64_t next_task_id() noexcept;

// Installs `context` as this thread's current task for the guard's lifetime. Guards nest.
class TaskContextGuard {
 public:
  explicit TaskContextGuard(TaskContext* context) noexcept;
  ~TaskContextGuard();
  TaskContextGuard(const TaskContextGuard&) = delete;
  TaskContextGuard& operator=(const TaskContextGuard&) = delete;

 private:
  TaskContext* previous_;
};

// An executor adaptor that runs every function it is given under one task's context. Queries and
// requirements are forwarded to the inner executor (a requirement yields an adaptor around the
// adapted inner executor, with the same context).
template <class Inner>
class BasicTaskExecutor {
 public:
  BasicTaskExecutor(Inner inner, std::shared_ptr<TaskContext> context) noexcept
      : inner_(std::move(inner)), context_(std::move(context)) {}

  const Inner& inner() const noexcept { return inner_; }
  const std::shared_ptr<TaskContext>& context() const noexcept { return context_; }

  template <class Property>
  auto query(const Property& p) const noexcept
      -> decltype(boost::asio::query(std::declval<const Inner&>(), p)) {
    return boost::asio::query(inner_, p);
  }

  template <class Property>
  auto require(const Property& p) const noexcept -> BasicTaskExecutor<
      std::decay_t<decltype(boost::asio::require(std::declval<const Inner&>(), p))>> {
    return {boost::asio::require(inner_, p), context_};
  }

  template <class Property>
  auto prefer(const Property& p) const noexcept -> BasicTaskExecutor<
      std::decay_t<decltype(boost::asio::prefer(std::declval<const Inner&>(), p))>> {
    return {boost::asio::prefer(inner_, p), context_};
  }

  template <class F>
  void execute(F&& f) const {
    inner_.execute([context = context_, f = std::forward<F>(f)]() mutable {
      TaskContextGuard guard(context.get());
      std::move(f)();
    });
  }

  friend bool operator==(const BasicTaskExecutor& a, const BasicTaskExecutor& b) noexcept {
    return a.inner_ == b.inner_ && a.context_ == b.context_;
  }
  friend bool operator!=(const BasicTaskExecutor& a, const BasicTaskExecutor& b) noexcept {
    return !(a == b);
  }

 private:
  Inner inner_;
  std::shared_ptr<TaskContext> context_;
};

}  // namespace kestro
