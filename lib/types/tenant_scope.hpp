#pragma once
// The tenant scope of a task: work done for one tenant runs with the tenant id attached to its
// task (not its thread), and tasks it spawns carry the same id.

#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/error.hpp"
#include "base/runtime.hpp"
#include "base/task_context.hpp"

namespace kestro::types {

// The running task's tenant id (another reference to the same string), or null outside a scope.
TenantId current_tenant();

// " [tenant_id=<id>]" inside a scope, the empty text outside.
std::string tenant_log_suffix();

namespace detail {

// The task's executor, the same kind over the same io_context or strand, with `context` in place
// of the task's own.
template <class Executor>
boost::asio::any_io_executor with_context(const Executor& executor,
                                          std::shared_ptr<TaskContext> context) {
  return Executor(executor.inner(), std::move(context));
}

template <class T>
boost::asio::awaitable<void> store_outcome(std::optional<T>* out, boost::asio::awaitable<T> inner) {
  out->emplace(co_await std::move(inner));
}

}  // namespace detail

// Runs `inner` with `tenant` as the task's tenant. The scope is active exactly while `inner`
// runs: `inner` is resumed through an executor that carries a context of its own (the task's id
// and `tenant`), so code of the same task between its steps (the sibling branches of a parallel
// group, the caller after the group) keeps seeing the task's previous tenant. A null tenant runs
// `inner` unchanged. Must run inside a task.
template <class T>
boost::asio::awaitable<T> in_tenant_scope(TenantId tenant, boost::asio::awaitable<T> inner) {
  namespace asio = boost::asio;
  if (!tenant) co_return co_await std::move(inner);
  auto executor = co_await asio::this_coro::executor;
  auto task = kestro::detail::task_context_of(executor);
  if (!task) fatal("in_tenant_scope outside a task");
  auto scoped_context = std::make_shared<TaskContext>(TaskContext{task->id, std::move(tenant)});
  asio::any_io_executor scoped;
  if (const auto* strand = executor.template target<StrandTaskExecutor>()) {
    scoped = detail::with_context(*strand, scoped_context);
  } else {
    scoped = detail::with_context(*executor.template target<TaskExecutor>(), scoped_context);
  }
  // The scope's reference ends with the scope, even when the finished coroutine's frame (and
  // the executor it holds) is released a moment later.
  struct EndScope {
    std::shared_ptr<TaskContext> context;
    ~EndScope() { context->tenant.reset(); }
  } end_scope{std::move(scoped_context)};
  if constexpr (std::is_void_v<T>) {
    co_await asio::co_spawn(scoped, std::move(inner), asio::use_awaitable);
  } else {
    std::optional<T> out;
    co_await asio::co_spawn(scoped, detail::store_outcome(&out, std::move(inner)),
                            asio::use_awaitable);
    co_return std::move(*out);
  }
}

// Starts `task` as a new task in the caller's tenant scope (or none outside one); `spawn` already
// passes the tenant on, this names the intent at the call site.
template <class Executor, class T, class Token>
auto spawn_in_tenant_scope(const Executor& executor, boost::asio::awaitable<T> task,
                           Token&& token) {
  return kestro::spawn(executor, std::move(task), std::forward<Token>(token));
}

}  // namespace kestro::types
