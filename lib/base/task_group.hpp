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
//
// Work that waits long between short steps (an idle keep-alive connection between two requests)
// can join as `Parts` instead (`spawn_parts`): each part is a task of the group in the work's
// place, and between two parts the work waits with no coroutine at all, still counted, awaited
// and cancelled as a task is.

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

// Whether a cancellation of the calling coroutine has been asked for (any type its filter lets
// through): the question a task asks between steps. The state is read into a named local: g++ 12
// miscompiles the same test written inside an `if` of a member coroutine.
boost::asio::awaitable<bool> cancellation_requested();

class TaskGroup {
  struct State;
  struct Member;

 public:
  // Runs the next part of a `Parts` work (see `Parts::wait`).
  class Next {
   public:
    Next(Next&&) noexcept = default;
    Next& operator=(Next&&) noexcept = default;
    void operator()() &&;

   private:
    friend class TaskGroup;
    Next(std::shared_ptr<State> state, std::shared_ptr<Member> member) noexcept
        : state_(std::move(state)), member_(std::move(member)) {}
    std::shared_ptr<State> state_;
    std::shared_ptr<Member> member_;
  };

  // Work served part by part, each part a task of the group, all of them in one task context
  // (one task id), with waits between them that hold no coroutine (an idle connection holds its
  // record and its wait, not a chain of frames). Everything runs on the work's executor.
  class Parts {
   public:
    virtual ~Parts() = default;
    // The next part. Unlike a task of `spawn`, a part takes its cancellations itself: before it
    // first suspends it sets its cancellation filter and `this_coro::throw_if_cancelled(false)`
    // (a cancellation of the group reaches it only after that). True: the work waits next
    // (`wait`); false: it is over, and leaves the group.
    virtual boost::asio::awaitable<bool> run() = 0;
    // Starts the wait before the next part. `next` must be called once the wait has ended,
    // whatever ended it, on the work's executor: it runs the next part.
    virtual void wait(Next next) = 0;
    // The group is cancelled while the work waits (`total` or `terminal`, as for a task): the wait
    // must end soon, and `next` be called as always, though not from within this call (the next
    // part may end the work, and the work with it).
    virtual void cancel_wait(boost::asio::cancellation_type type) = 0;
  };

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
  // Starts `work` in the group, its first part now (on the executor chosen as for `spawn`).
  void spawn_parts(const boost::asio::any_io_executor& executor, std::unique_ptr<Parts> work);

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
    // Work in parts: the work, its task context, and whether it waits between two parts (no
    // task runs then; only on `executor`).
    bool waiting = false;
    std::unique_ptr<Parts> parts;
    std::shared_ptr<TaskContext> context;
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
  // The next part of the member's work, as a task in the member's place.
  static void run_part(const std::shared_ptr<State>& state, const std::shared_ptr<Member>& member);
  // A cancellation on the member's executor: to its task, or to its work's wait.
  static void deliver(const std::shared_ptr<Member>& member, boost::asio::cancellation_type type);
  // The executor of a new member: a strand of its own or a context run by one thread.
  static boost::asio::any_io_executor member_executor(const boost::asio::any_io_executor& executor);
  // Lists the member, and hands it a cancellation asked for before it was listed.
  void list(const std::shared_ptr<Member>& member);
  template <class Executor>
  void start(Executor executor, boost::asio::awaitable<void> task);

  std::shared_ptr<State> state_;
};

}  // namespace kestro
