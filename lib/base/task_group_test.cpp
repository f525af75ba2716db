#include "base/task_group.hpp"

#include <signal.h>

#include <atomic>
#include <future>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <thread>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/local/connect_pair.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "base/one_thread.hpp"
#include "base/task_context.hpp"
#include "base/runtime.hpp"
#include "base/signals.hpp"
#include "base/spawn.hpp"
#include "base/timeout.hpp"
#include "testing/fake_clocks.hpp"
#include "testing/waiting.hpp"

namespace kestro {
namespace {

namespace asio = boost::asio;

// How a task of the tests reacts to cancellation.
enum class Temper {
  Graceful,  // ends on the graceful request
  Forced,    // ignores the graceful request, ends on the forced one
  Stubborn,  // sleeps again after every cancellation
};

struct Outcome {
  std::atomic<int> wakes{0};  // sleeps that ended
  std::atomic<bool> ended{false};
};

asio::awaitable<void> sleeper(const Clocks& clocks, Temper temper, Outcome& out) {
  if (temper != Temper::Graceful) {
    co_await asio::this_coro::reset_cancellation_state(asio::enable_terminal_cancellation());
  }
  do {
    co_await clocks.sleep_for(Duration::from_secs(3600));
    ++out.wakes;
  } while (temper == Temper::Stubborn);
  out.ended = true;
}

struct TaskGroupTest : ::testing::Test {
  asio::io_context io;
  std::shared_ptr<testing::FakeClocks> clocks = std::make_shared<testing::FakeClocks>();
  TaskGroup group;

  // Runs the io_context until nothing is ready.
  void settle() {
    io.restart();
    io.poll();
  }

  // Starts `target`'s drain (10 s a step); `drained` receives its outcome.
  void start_drain(TaskGroup& target, std::optional<bool>& drained) {
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
          drained = co_await target.drain(*clocks, Duration::from_secs(10));
        },
        asio::detached);
  }
};

TEST_F(TaskGroupTest, DrainIsGracefulFirstThenForcedAndBounded) {
  struct Case {
    std::vector<Temper> tasks;
    int advance_secs;  // fake time needed before the drain completes
    bool drained;
  } cases[] = {
      {{}, 0, true},
      {{Temper::Graceful, Temper::Graceful}, 0, true},
      {{Temper::Graceful, Temper::Forced}, 10, true},
      {{Temper::Forced, Temper::Stubborn}, 20, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.tasks.size());
    TaskGroup group;
    std::vector<Outcome> outcomes(c.tasks.size());
    for (size_t i = 0; i < c.tasks.size(); ++i)
      group.spawn(io.get_executor(), sleeper(*clocks, c.tasks[i], outcomes[i]));
    std::optional<bool> drained;
    start_drain(group, drained);
    settle();
    for (int t = 0; t < c.advance_secs && !drained; t += 10) {
      EXPECT_FALSE(drained.has_value()) << "before " << t;
      clocks->advance(Duration::from_secs(10));
      settle();
    }
    ASSERT_TRUE(drained.has_value());
    EXPECT_EQ(*drained, c.drained);
    for (size_t i = 0; i < c.tasks.size(); ++i) {
      EXPECT_EQ(outcomes[i].ended.load(), c.tasks[i] != Temper::Stubborn) << i;
      EXPECT_EQ(outcomes[i].wakes.load(), 1) << i;  // one cancellation reached each
    }
    EXPECT_EQ(group.size(), c.drained ? 0u : 1u);
    // Lets the stubborn task end for the next case.
    clocks->advance(Duration::from_secs(3600 * 3));
    settle();
  }
}

TEST_F(TaskGroupTest, ATaskStartedAfterACancellationIsCancelledAtOnce) {
  group.cancel(asio::cancellation_type::total);
  Outcome graceful, forced;
  group.spawn(io.get_executor(), sleeper(*clocks, Temper::Graceful, graceful));
  group.spawn(io.get_executor(), sleeper(*clocks, Temper::Forced, forced));
  settle();
  EXPECT_TRUE(graceful.ended);
  EXPECT_FALSE(forced.ended);
  group.cancel(asio::cancellation_type::terminal);
  settle();
  EXPECT_TRUE(forced.ended);
  EXPECT_EQ(group.size(), 0u);
}

TEST_F(TaskGroupTest, PanickedTasksAreCountedAndLeaveTheGroup) {
  group.spawn(io.get_executor(), []() -> asio::awaitable<void> {
    throw std::runtime_error("boom");
    co_return;
  }());
  // One that asks for an exception on cancellation and then awaits once more.
  group.spawn(io.get_executor(), [](const Clocks& clocks) -> asio::awaitable<void> {
    co_await asio::this_coro::throw_if_cancelled(true);
    co_await clocks.sleep_for(Duration::from_secs(3600));
    co_await clocks.sleep_for(Duration::from_secs(3600));
  }(*clocks));
  Outcome ok;
  group.spawn(io.get_executor(), sleeper(*clocks, Temper::Graceful, ok));
  settle();
  EXPECT_EQ(group.panicked(), 1u);
  EXPECT_EQ(group.size(), 2u);
  group.cancel(asio::cancellation_type::terminal);
  settle();
  EXPECT_EQ(group.size(), 0u);
  EXPECT_EQ(group.panicked(), 2u);
  EXPECT_TRUE(ok.ended);
}

TEST_F(TaskGroupTest, AWaitEndsWhenTheGroupEmptiesOrWhenItIsCancelled) {
  Outcome a;
  group.spawn(io.get_executor(), sleeper(*clocks, Temper::Graceful, a));
  std::vector<std::string> events;
  // One wait bounded at 5 s, one unbounded.
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        bool done = co_await with_timeout(*clocks, Duration::from_secs(5), group.wait());
        events.push_back(done ? "bounded: empty" : "bounded: timed out");
      },
      asio::detached);
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        co_await group.wait();
        events.push_back("unbounded: empty");
      },
      asio::detached);
  settle();
  clocks->advance(Duration::from_secs(5));
  settle();
  EXPECT_EQ(events, std::vector<std::string>{"bounded: timed out"});
  clocks->advance(Duration::from_secs(3600));
  settle();
  EXPECT_EQ(events, (std::vector<std::string>{"bounded: timed out", "unbounded: empty"}));
  // On an empty group a wait ends at once.
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        co_await group.wait();
        events.push_back("empty");
      },
      asio::detached);
  settle();
  EXPECT_EQ(events.back(), "empty");
}

// Work in parts for the tests: each part sleeps when asked to (ended by a graceful cancellation),
// and the waits between parts are ended by the test (`end_wait`) or by a cancellation the work
// takes (`cancel_wait`: a graceful one only when `wait_ends_gracefully`). What it saw is kept in
// a record of the test's, which outlives the work.
struct StepRecord {
  bool sleep_in_part = false;
  bool throw_in_part = false;
  bool wait_ends_gracefully = true;
  bool stopped = false;
  bool cancelled_in_part = false;
  bool destroyed = false;
  std::vector<uint64_t> task_ids;
  std::optional<TaskGroup::Next> pending;
  std::vector<asio::cancellation_type> wait_cancels;

  void end_wait() {
    ASSERT_TRUE(pending.has_value());
    TaskGroup::Next next = std::move(*pending);
    pending.reset();
    std::move(next)();
  }
};

struct StepWork : TaskGroup::Parts {
  StepWork(const Clocks& clocks, asio::any_io_executor executor, int parts, StepRecord& record)
      : clocks(clocks), executor(std::move(executor)), parts(parts), record(record) {}
  ~StepWork() override { record.destroyed = true; }

  asio::awaitable<bool> run() override {
    co_await asio::this_coro::reset_cancellation_state(asio::enable_total_cancellation());
    co_await asio::this_coro::throw_if_cancelled(false);
    record.task_ids.push_back(current_task() ? current_task()->id : 0);
    if (record.sleep_in_part) {
      // Named results: g++ 12 miscompiles a `co_await` inside a condition.
      bool slept = co_await clocks.sleep_for(Duration::from_secs(3600));
      record.cancelled_in_part = !slept;
    }
    if (record.throw_in_part) throw std::runtime_error("boom");
    const bool more = !record.stopped && !record.cancelled_in_part &&
                      static_cast<int>(record.task_ids.size()) < parts;
    co_return more;
  }
  void wait(TaskGroup::Next next) override { record.pending.emplace(std::move(next)); }
  void cancel_wait(asio::cancellation_type type) override {
    record.wait_cancels.push_back(type);
    if (!record.wait_ends_gracefully && type == asio::cancellation_type::total) return;
    record.stopped = true;
    // Never from within `cancel_wait`: the next part may end the work.
    asio::post(executor, [&record = record] { record.end_wait(); });
  }

  const Clocks& clocks;
  const asio::any_io_executor executor;
  const int parts;
  StepRecord& record;
};

TEST_F(TaskGroupTest, PartsRunInTurnInOneTaskContextAndWaitWithoutATask) {
  StepRecord record;
  group.spawn_parts(io.get_executor(),
                    std::make_unique<StepWork>(*clocks, io.get_executor(), 3, record));
  bool empty = false;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        co_await group.wait();
        empty = true;
      },
      asio::detached);
  settle();
  for (size_t part = 1; part < 3; ++part) {
    // Between two parts: counted and awaited, no part running.
    ASSERT_EQ(record.task_ids.size(), part);
    ASSERT_TRUE(record.pending.has_value());
    EXPECT_EQ(group.size(), 1u);
    EXPECT_FALSE(empty);
    record.end_wait();
    settle();
  }
  // The last part said it was over: the work has left the group.
  EXPECT_TRUE(record.destroyed);
  EXPECT_EQ(group.size(), 0u);
  EXPECT_TRUE(empty);
  // One task id for all the parts, a fresh one.
  ASSERT_EQ(record.task_ids.size(), 3u);
  EXPECT_NE(record.task_ids[0], 0u);
  EXPECT_EQ(record.task_ids[1], record.task_ids[0]);
  EXPECT_EQ(record.task_ids[2], record.task_ids[0]);
}

// A cancellation reaches the part that runs through its own filter, and a work that waits through
// `cancel_wait`; one asked for before the work started reaches its first part once that has set
// its filter. The drain forces what the graceful request did not end.
TEST_F(TaskGroupTest, CancellationsReachTheRunningPartOrTheWait) {
  struct Case {
    const char* name;
    bool cancel_first;   // the group is cancelled before the work starts
    bool sleep_in_part;  // the first part is busy when the cancellation comes
    bool wait_ends_gracefully;
    std::vector<asio::cancellation_type> wait_cancels;
    int advance_secs;  // fake time the drain takes
  } cases[] = {
      {"waiting", false, false, true, {asio::cancellation_type::total}, 0},
      {"waiting, forced",
       false,
       false,
       false,
       {asio::cancellation_type::total, asio::cancellation_type::terminal},
       10},
      {"in a part", false, true, true, {}, 0},
      {"before the start", true, true, true, {}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TaskGroup group;
    StepRecord record;
    record.sleep_in_part = c.sleep_in_part;
    record.wait_ends_gracefully = c.wait_ends_gracefully;
    if (c.cancel_first) group.cancel(asio::cancellation_type::total);
    group.spawn_parts(io.get_executor(),
                      std::make_unique<StepWork>(*clocks, io.get_executor(), 5, record));
    settle();
    std::optional<bool> drained;
    start_drain(group, drained);
    settle();
    if (c.advance_secs > 0) {
      EXPECT_FALSE(drained.has_value());
      clocks->advance(Duration::from_secs(c.advance_secs));
      settle();
    }
    ASSERT_TRUE(drained.has_value());
    EXPECT_TRUE(*drained);
    EXPECT_TRUE(record.destroyed);
    EXPECT_EQ(record.wait_cancels, c.wait_cancels);
    EXPECT_EQ(record.cancelled_in_part, c.sleep_in_part);
    EXPECT_EQ(record.task_ids.size(), c.sleep_in_part ? 1u : 2u);
  }
}

TEST_F(TaskGroupTest, APartThatThrowsEndsItsWorkAsPanicked) {
  StepRecord record;
  record.throw_in_part = true;
  group.spawn_parts(io.get_executor(),
                    std::make_unique<StepWork>(*clocks, io.get_executor(), 3, record));
  settle();
  EXPECT_TRUE(record.destroyed);
  EXPECT_EQ(group.panicked(), 1u);
  EXPECT_EQ(group.size(), 0u);
}

TEST_F(TaskGroupTest, SignalsAskGracefullyThenASecondOneForces) {
  Outcome graceful, forced;
  group.spawn(io.get_executor(), sleeper(*clocks, Temper::Graceful, graceful));
  group.spawn(io.get_executor(), sleeper(*clocks, Temper::Forced, forced));
  std::optional<int> signal_number;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        signal_number = co_await drain_on_signal(group, *clocks, Duration::from_secs(10));
      },
      asio::detached);
  settle();  // the signal set is installed
  auto settle_until = [&](auto done) {
    for (int i = 0; i < 1000 && !done(); ++i) settle();
  };
  ASSERT_EQ(::raise(SIGINT), 0);
  settle_until([&] { return graceful.ended.load(); });
  EXPECT_TRUE(graceful.ended);
  EXPECT_FALSE(forced.ended);
  EXPECT_FALSE(signal_number.has_value());
  ASSERT_EQ(::raise(SIGTERM), 0);  // no need to wait for the limit
  settle_until([&] { return signal_number.has_value(); });
  EXPECT_TRUE(forced.ended);
  EXPECT_EQ(signal_number, SIGINT);
  EXPECT_EQ(group.size(), 0u);
}

TEST_F(TaskGroupTest, SignalsForceWhenTheLimitPasses) {
  Outcome forced;
  group.spawn(io.get_executor(), sleeper(*clocks, Temper::Forced, forced));
  std::optional<int> signal_number;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        signal_number = co_await drain_on_signal(group, *clocks, Duration::from_secs(10));
      },
      asio::detached);
  settle();
  ASSERT_EQ(::raise(SIGTERM), 0);
  for (int i = 0; i < 1000 && clocks->pending_sleeps() < 2; ++i) settle();
  EXPECT_FALSE(forced.ended);
  clocks->advance(Duration::from_secs(10));
  settle();
  EXPECT_TRUE(forced.ended);
  EXPECT_EQ(signal_number, SIGTERM);
}

TEST(Spawn, OnAStrandTheTaskAndTheTasksItSpawnsStayOnIt) {
  auto runtime = Runtime::create({.worker_threads = 3});
  ASSERT_TRUE(runtime.has_value());
  auto strand = asio::make_strand((*runtime)->executor());
  struct Seen {
    bool on_strand = false, child_on_strand = false;
    uint64_t id = 0, child_id = 0;
  };
  auto seen = spawn(
                  strand,
                  [](StrandExecutor strand) -> asio::awaitable<Seen> {
                    Seen s;
                    s.on_strand = strand.running_in_this_thread();
                    s.id = current_task()->id;
                    auto ex = co_await asio::this_coro::executor;
                    s.child_id = co_await spawn(
                        ex,
                        [](StrandExecutor strand, bool* on) -> asio::awaitable<uint64_t> {
                          *on = strand.running_in_this_thread();
                          co_return current_task()->id;
                        }(strand, &s.child_on_strand),
                        asio::use_awaitable);
                    co_return s;
                  }(strand),
                  asio::use_future)
                  .get();
  EXPECT_TRUE(seen.on_strand);
  EXPECT_TRUE(seen.child_on_strand);
  EXPECT_GT(seen.id, 0u);
  EXPECT_GT(seen.child_id, seen.id);
}

// A task of a group needs a strand of its own only on a context that several threads run: a
// cancellation is emitted where the task runs, and a context run by one thread (each of the
// runtime's) serialises that by itself.
TEST(TaskGroupExecutors, EachTaskHasAStrandOfItsOwnUnlessOneThreadRunsItsContext) {
  for (bool marked : {false, true}) {
    SCOPED_TRACE(marked ? "marked as run by one thread" : "not marked");
    asio::io_context io;
    if (marked) mark_run_by_one_thread(io);
    TaskGroup group;
    std::vector<StrandExecutor> strands;
    size_t plain = 0;
    for (int i = 0; i < 3; ++i) {
      group.spawn(io.get_executor(),
                  [](std::vector<StrandExecutor>& strands, size_t& plain) -> asio::awaitable<void> {
                    auto ex = co_await asio::this_coro::executor;
                    if (const auto* task = ex.target<StrandTaskExecutor>()) {
                      EXPECT_TRUE(task->inner().running_in_this_thread());
                      strands.push_back(task->inner());
                    } else if (ex.target<TaskExecutor>() != nullptr) {
                      ++plain;
                    }
                  }(strands, plain));
    }
    io.run();
    EXPECT_EQ(group.size(), 0u);
    if (marked) {
      EXPECT_TRUE(strands.empty());
      EXPECT_EQ(plain, 3u);
    } else {
      ASSERT_EQ(strands.size(), 3u);
      EXPECT_NE(strands[0], strands[1]);
      EXPECT_NE(strands[1], strands[2]);
      EXPECT_NE(strands[0], strands[2]);
    }
  }
}

TEST(Runtime, TheGroupsTasksRunOnTheirContextsThreadAndShutdownDrainsThem) {
  auto clocks = std::make_shared<testing::FakeClocks>();
  auto runtime = Runtime::create(
      {.worker_threads = 3, .clocks = clocks, .drain_limit = Duration::from_secs(10)});
  ASSERT_TRUE(runtime.has_value());
  std::mutex mutex;
  std::vector<StrandExecutor> strands;  // none: the main context is run by one thread
  std::vector<Outcome> outcomes(4);
  size_t on_main = 0;
  for (size_t i = 0; i < outcomes.size(); ++i) {
    (*runtime)->tasks().spawn(
        (*runtime)->executor(),
        [](const Clocks& clocks, Temper temper, Outcome& out, std::mutex& mutex,
           std::vector<StrandExecutor>& strands, size_t& on_main,
           IoExecutor main) -> asio::awaitable<void> {
          auto ex = co_await asio::this_coro::executor;
          {
            std::lock_guard lock(mutex);
            if (const auto* task = ex.target<StrandTaskExecutor>())
              strands.push_back(task->inner());
            if (main.running_in_this_thread()) ++on_main;
          }
          co_await sleeper(clocks, temper, out);
        }(*clocks, i % 2 ? Temper::Forced : Temper::Graceful, outcomes[i], mutex, strands, on_main,
                            (*runtime)->executor()));
  }
  clocks->wait_until_sleeping(outcomes.size());
  {
    std::lock_guard lock(mutex);
    EXPECT_TRUE(strands.empty());
    EXPECT_EQ(on_main, outcomes.size());
  }
  auto done = std::async(std::launch::async, [&] { return (*runtime)->shutdown(); });
  // The graceful ones end at once; the forced ones sleep on beside the drain's limit.
  testing::wait_until([&] { return outcomes[0].ended && outcomes[2].ended; },
                      "the graceful tasks to end", [] { std::this_thread::yield(); });
  clocks->wait_until_sleeping(2 + 1);
  clocks->advance(Duration::from_secs(10));
  EXPECT_TRUE(done.get());
  for (const Outcome& o : outcomes) EXPECT_TRUE(o.ended);
  EXPECT_EQ((*runtime)->tasks().size(), 0u);
  EXPECT_TRUE((*runtime)->shutdown());  // once only
}

}  // namespace
}  // namespace kestro

namespace kestro {
namespace {

// A time-out inside a task of a group cancels the operation it raced, whichever thread moves the
// clock on.
TEST(TaskGroupTimeout, ATimeOutInsideAGroupTaskCancelsItsOperation) {
  for (int round = 0; round < 200; ++round) {
    asio::io_context io;
    auto clocks = std::make_shared<testing::FakeClocks>();
    TaskGroup group;
    StrandExecutor strand = asio::make_strand(io.get_executor());
    asio::local::stream_protocol::socket a(strand), b(io);
    asio::local::connect_pair(a, b);
    std::promise<bool> timed_out;
    auto work = asio::make_work_guard(io);
    std::thread runner([&] { io.run(); });
    asio::post(io, [&] {
      group.spawn(
          strand,
          [](const Clocks& clocks, asio::local::stream_protocol::socket& a,
             std::promise<bool>& out) -> asio::awaitable<void> {
            // As a connection is served: the requests raced against a watchdog.
            auto requests = [](const Clocks& clocks, asio::local::stream_protocol::socket& a,
                               std::promise<bool>& out) -> asio::awaitable<void> {
              char buf[16];
              auto done = co_await with_timeout(
                  clocks, Duration::from_secs(30),
                  a.async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable)));
              out.set_value(!done.has_value());
            };
            auto ex = co_await asio::this_coro::executor;
            co_await asio::experimental::make_parallel_group(
                asio::co_spawn(ex, requests(clocks, a, out), asio::deferred),
                asio::co_spawn(ex, clocks.sleep_for(Duration::from_secs(90)), asio::deferred))
                .async_wait(asio::experimental::wait_for_one(), asio::deferred);
          }(*clocks, a, timed_out));
    });
    clocks->wait_until_sleeping(2);
    clocks->advance(Duration::from_secs(30));
    auto f = timed_out.get_future();
    ASSERT_EQ(f.wait_for(std::chrono::seconds(10)), std::future_status::ready) << "round " << round;
    EXPECT_TRUE(f.get());
    work.reset();
    runner.join();
  }
}

}  // namespace
}  // namespace kestro
