#include "base/task_group.hpp"

#include <algorithm>

#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/logging.hpp"
#include "base/one_thread.hpp"
#include "base/spawn.hpp"
#include "base/timeout.hpp"

namespace kestro {

namespace asio = boost::asio;

asio::awaitable<bool> cancellation_requested() {
  asio::cancellation_state state = co_await asio::this_coro::cancellation_state;
  co_return state.cancelled() != asio::cancellation_type::none;
}

namespace {

constexpr log::Target kLog{"kestro_base::tasks"};

// The stronger of two requests: terminal over total over none.
asio::cancellation_type stronger(asio::cancellation_type a, asio::cancellation_type b) {
  auto rank = [](asio::cancellation_type t) {
    if ((t & asio::cancellation_type::terminal) != asio::cancellation_type::none) return 2;
    if (t != asio::cancellation_type::none) return 1;
    return 0;
  };
  return rank(b) > rank(a) ? b : a;
}

}  // namespace

TaskGroup::TaskGroup() : state_(std::make_shared<State>()) {}

asio::any_io_executor TaskGroup::member_executor(const asio::any_io_executor& executor) {
  if (const auto* strand = executor.target<StrandTaskExecutor>()) return strand->inner();
  if (const auto* strand = executor.target<StrandExecutor>()) return *strand;
  const IoExecutor* plain = executor.target<IoExecutor>();
  if (const auto* inner = executor.target<TaskExecutor>()) plain = &inner->inner();
  if (plain == nullptr) {
    fatal("TaskGroup::spawn: the executor is not an io_context executor or a strand of one");
  }
  // A context run by one thread already keeps the task's handlers and its cancellations apart.
  if (runs_on_one_thread(*plain)) return *plain;
  return asio::make_strand(*plain);
}

void TaskGroup::spawn(IoExecutor executor, asio::awaitable<void> task) {
  spawn(asio::any_io_executor(std::move(executor)), std::move(task));
}

void TaskGroup::spawn(const asio::any_io_executor& executor, asio::awaitable<void> task) {
  asio::any_io_executor chosen = member_executor(executor);
  if (const auto* strand = chosen.target<StrandExecutor>()) return start(*strand, std::move(task));
  start(*chosen.target<IoExecutor>(), std::move(task));
}

void TaskGroup::spawn(StrandExecutor executor, asio::awaitable<void> task) {
  start(std::move(executor), std::move(task));
}

void TaskGroup::list(const std::shared_ptr<Member>& member) {
  std::lock_guard lock(state_->mutex);
  if (!member->running) return;  // already over
  member->self = state_->members.insert(state_->members.end(), member);
  member->listed = true;
  // A cancellation between the start and the listing has not seen the member.
  if (state_->cancelled != asio::cancellation_type::none) {
    asio::post(member->executor, [member, type = state_->cancelled] { deliver(member, type); });
  }
}

template <class Executor>
void TaskGroup::start(Executor executor, asio::awaitable<void> task) {
  auto member = std::make_shared<Member>(executor);
  {
    std::lock_guard lock(state_->mutex);
    ++state_->count;
  }
  // The cancellation handler of the new coroutine goes into `member->signal` here, before the
  // member is listed: only then may a cancellation reach it.
  kestro::spawn(std::move(executor), run_member(state_, member, std::move(task)),
                asio::bind_cancellation_slot(member->signal.slot(),
                                             [state = state_, member](std::exception_ptr error) {
                                               if (error) {
                                                 state->panicked.fetch_add(1);
                                                 kLog.error("a task of the group panicked");
                                               }
                                               finish(state, member);
                                             }));
  list(member);
}

void TaskGroup::spawn_parts(const asio::any_io_executor& executor, std::unique_ptr<Parts> work) {
  auto member = std::make_shared<Member>(member_executor(executor));
  member->parts = std::move(work);
  member->context = detail::child_context();
  {
    std::lock_guard lock(state_->mutex);
    ++state_->count;
  }
  run_part(state_, member);
  list(member);
}

void TaskGroup::Next::operator()() && {
  std::shared_ptr<State> state = std::move(state_);
  std::shared_ptr<Member> member = std::move(member_);
  member->waiting = false;
  run_part(state, member);
}

void TaskGroup::run_part(const std::shared_ptr<State>& state,
                         const std::shared_ptr<Member>& member) {
  auto done = [state, member](std::exception_ptr error, bool wait) {
    if (!error && wait) {
      // The part's cancellation handler goes with its coroutine: nothing of it is kept while the
      // work waits, and the group's cancellations go to the wait (`deliver`).
      member->signal.slot().clear();
      member->waiting = true;
      member->parts->wait(Next(state, member));
      return;
    }
    if (error) {
      state->panicked.fetch_add(1);
      kLog.error("a task of the group panicked");
    }
    member->parts.reset();
    finish(state, member);
  };
  // Each part in the work's one task context (the same task id from part to part).
  asio::awaitable<bool> part = member->parts->run();
  auto token = asio::bind_cancellation_slot(member->signal.slot(), std::move(done));
  if (const auto* strand = member->executor.target<StrandExecutor>()) {
    asio::co_spawn(StrandTaskExecutor(*strand, member->context), std::move(part), std::move(token));
  } else {
    asio::co_spawn(TaskExecutor(*member->executor.target<IoExecutor>(), member->context),
                   std::move(part), std::move(token));
  }
}

void TaskGroup::deliver(const std::shared_ptr<Member>& member, asio::cancellation_type type) {
  if (!member->running) return;
  if (member->waiting) {
    member->parts->cancel_wait(type);
  } else {
    member->signal.emit(type);
  }
}

asio::awaitable<void> TaskGroup::run_member(std::shared_ptr<State> state,
                                            std::shared_ptr<Member> member,
                                            asio::awaitable<void> task) {
  co_await asio::this_coro::reset_cancellation_state(asio::enable_total_cancellation());
  // A cancelled task sees `operation_aborted` from its pending operation and can still finish
  // its step (a last write, a close) instead of an exception from every later `co_await`.
  co_await asio::this_coro::throw_if_cancelled(false);
  // A graceful request that came before the filter above was set was filtered out: ask again.
  asio::cancellation_type asked;
  {
    std::lock_guard lock(state->mutex);
    asked = state->cancelled;
  }
  if (asked != asio::cancellation_type::none) member->signal.emit(asked);
  co_await std::move(task);
}

void TaskGroup::finish(const std::shared_ptr<State>& state, const std::shared_ptr<Member>& member) {
  std::list<std::shared_ptr<Waiter>> woken;
  {
    std::lock_guard lock(state->mutex);
    member->running = false;
    if (member->listed) state->members.erase(member->self);
    member->listed = false;
    if (--state->count == 0) woken.swap(state->waiters);
  }
  for (auto& waiter : woken) waiter->done();
}

void TaskGroup::cancel(asio::cancellation_type type) {
  std::lock_guard lock(state_->mutex);
  state_->cancelled = stronger(state_->cancelled, type);
  for (const auto& member : state_->members) {
    // Emitted on the member's executor, where its coroutine runs and where it finishes.
    asio::post(member->executor, [member, type] { deliver(member, type); });
  }
}

size_t TaskGroup::size() const {
  std::lock_guard lock(state_->mutex);
  return state_->count;
}

asio::awaitable<void> TaskGroup::wait() {
  return asio::async_initiate<const asio::use_awaitable_t<>&, void()>(
      [state = state_](auto handler) {
        auto slot = asio::get_associated_cancellation_slot(handler);
        auto waiter = std::make_shared<Waiter>();
        waiter->done = Completion<>(std::move(handler));
        {
          std::lock_guard lock(state->mutex);
          if (state->count != 0) {
            state->waiters.push_back(waiter);
            // Safe to call at any time, also after the wait has completed.
            if (slot.is_connected()) {
              slot.assign([state, weak = std::weak_ptr<Waiter>(waiter)](asio::cancellation_type) {
                auto waiter = weak.lock();
                if (!waiter) return;
                {
                  std::lock_guard lock(state->mutex);
                  auto it = std::find(state->waiters.begin(), state->waiters.end(), waiter);
                  if (it == state->waiters.end()) return;
                  state->waiters.erase(it);
                }
                waiter->done();
              });
            }
            return;
          }
        }
        waiter->done();
      },
      asio::use_awaitable);
}

asio::awaitable<bool> TaskGroup::drain(const Clocks& clocks, Duration limit) {
  bool empty = size() == 0;
  if (!empty) {
    cancel(asio::cancellation_type::total);
    empty = co_await with_timeout(clocks, limit, wait());
  }
  if (!empty) {
    kLog.warn("{} tasks did not stop when asked; forcing them", size());
    cancel(asio::cancellation_type::terminal);
    empty = co_await with_timeout(clocks, limit, wait());
  }
  co_return empty;
}

}  // namespace kestro
