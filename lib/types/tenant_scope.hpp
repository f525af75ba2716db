#pragma once
// The tenant scope of a task: work done for one tenant runs with the tenant id attached to its
// task (not its thread), and tasks it spawns carry the same id.

#include <string>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/this_coro.hpp>

#include "base/error.hpp"
#include "base/runtime.hpp"
#include "base/task_context.hpp"

namespace kestro::types {

// The running task's tenant id (another reference to the same string), or null outside a scope.
TenantId current_tenant_scope();

// " [tenant_id=<id>]" inside a scope, the empty text outside.
std::string tenant_scope_suffix();

namespace detail {
// Swaps a tenant into a task's context and back.
class TenantSwap {
 public:
  TenantSwap(std::shared_ptr<TaskContext> task, TenantId tenant)
      : task_(std::move(task)), previous_(std::exchange(task_->tenant, std::move(tenant))) {}
  ~TenantSwap() { task_->tenant = std::move(previous_); }
  TenantSwap(const TenantSwap&) = delete;
  TenantSwap& operator=(const TenantSwap&) = delete;

 private:
  std::shared_ptr<TaskContext> task_;
  TenantId previous_;
};
}  // namespace detail

// Runs `inner` with `tenant` as the task's tenant and restores the previous one when it ends
// (also by an exception). A null tenant runs `inner` unchanged. Must run inside a task. The
// branches of a parallel group (`&&`, `||`) share their task's context, so enter a scope around
// the group, not inside one of its branches.
template <class T>
boost::asio::awaitable<T> in_tenant_scope(TenantId tenant, boost::asio::awaitable<T> inner) {
  if (!tenant) co_return co_await std::move(inner);
  auto task = kestro::detail::task_context_of(co_await boost::asio::this_coro::executor);
  if (!task) fatal("in_tenant_scope outside a task");
  detail::TenantSwap swap(std::move(task), std::move(tenant));
  co_return co_await std::move(inner);
}

// Starts `task` as a new task in the caller's tenant scope (or none outside one); `spawn` already
// passes the tenant on, this names the intent at the call site.
template <class Executor, class T, class Token>
auto spawn_in_tenant_scope(const Executor& executor, boost::asio::awaitable<T> task,
                           Token&& token) {
  return kestro::spawn(executor, std::move(task), std::forward<Token>(token));
}

}  // namespace kestro::types
