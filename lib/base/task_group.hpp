#pragma once
// A group of tasks that are cancelled together and awaited together: the connections of a
// listener, the long-lived tasks of the program (`Runtime::tasks()`).
//
// Each task of a group runs on a strand of its own, so that a cancellation, which may be asked
// for from any thread, reaches the task's coroutine on the task's own strand (on a context run by
// one thread, `mark_run_by_one_thread`, the context itself serialises them: no strand). Two
// strengths of
// cancellation, as Asio names them:
//   - `total` (graceful): the task stops at its next safe point; operations that can be cancelled
//     without a side effect (an idle read, a sleep) end with `operation_aborted`, and the task can
//     ask `(co_await this_coro::cancellation_state).cancelled()` between steps;
//   - `terminal` (forced): every pending operation ends.
// A task of a group accepts both by default; one that must not be interrupted gracefully narrows
// its filter with `this_coro::reset_cancellation_state(enable_terminal_cancellation())`. A task
// started after a cancellation gets that cancellation when it starts. Tasks run with
// `this_coro::throw_if_cancelled(false)`: a cancellation ends the pending operation with
// `operation_aborted` and leaves the task free to finish its step.
//
// Example:
//   group.spawn(runtime.executor(), serve(std::move(socket)));
//   ...
//   bool drained = co_await group.drain(*clocks, Duration::from_secs(10));

#include <atomic>
#include <cstddef>
#include <list>
#include <memory>
#include <mutex>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/cancellation_type.hpp>

#include "base/async_completion.hpp"
#include "base/clock.hpp"
#include "base/duration.hpp"
#include "base/executors.hpp"

namespace kestro {

class TaskGroup {
 public:
  TaskGroup();
  // The tasks go on running; they can no longer be cancelled or awaited through the group.
  ~TaskGroup() = default;
  TaskGroup(const TaskGroup&) = delete;
  TaskGroup& operator=(const TaskGroup&) = delete;

  // Starts `task` as a new task of the group (see `kestro::spawn`) on a new strand of the
  // io_context of `executor` (on the context itself when one thread runs it), or on `executor`
  // itself when it is a strand. A task that throws is logged as panicked and leaves the group as
  // one that returned does.
  void spawn(IoExecutor executor, boost::asio::awaitable<void> task);
  void spawn(StrandExecutor executor, boost::asio::awaitable<void> task);
  void spawn(const boost::asio::any_io_executor& executor, boost::asio::awaitable<void> task);

  // Asks every task of the group, and every task started into it later, to stop: `total` is the
  // graceful request, `terminal` the forced one. Safe from any thread.
  void cancel(boost::asio::cancellation_type type);

  // Tasks started and not yet finished.
  size_t size() const;
  // Tasks that ended by throwing, since the group was made.
  size_t panicked() const noexcept { return state_->panicked.load(); }

  // Completes once the group has no task (at once when it has none). Can be cancelled (e.g. by
  // `with_timeout`), which ends the wait only.
  boost::asio::awaitable<void> wait();

  // The bounded drain: a graceful cancel, at most `limit` for the tasks to end, then a forced
  // cancel and at most `limit` again. True when the group emptied in time.
  boost::asio::awaitable<bool> drain(const Clocks& clocks, Duration limit);

 private:
  struct Member {
    explicit Member(boost::asio::any_io_executor e) : executor(std::move(e)) {}
    // The task's strand, or its context when one thread runs that.
    boost::asio::any_io_executor executor;
    // Emitted only on `executor`, and only while `running`, so never into a finished coroutine.
    boost::asio::cancellation_signal signal;
    bool running = true;  // changed under the state's mutex, only on `executor`
    bool listed = false;  // `self` is valid (under the state's mutex)
    std::list<std::shared_ptr<Member>>::iterator self;
  };
  struct Waiter {
    Completion<> done;
  };
  struct State {
    mutable std::mutex mutex;
    std::list<std::shared_ptr<Member>> members;
    std::list<std::shared_ptr<Waiter>> waiters;
    size_t count = 0;  // started and not finished (listed in `members` or about to be)
    boost::asio::cancellation_type cancelled = boost::asio::cancellation_type::none;
    std::atomic<size_t> panicked{0};
  };

  static boost::asio::awaitable<void> run_member(std::shared_ptr<State> state,
                                                 std::shared_ptr<Member> member,
                                                 boost::asio::awaitable<void> task);
  static void finish(const std::shared_ptr<State>& state, const std::shared_ptr<Member>& member);
  template <class Executor>
  void start(Executor executor, boost::asio::awaitable<void> task);

  std::shared_ptr<State> state_;
};

}  // namespace kestro
