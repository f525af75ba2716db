#include "base/runtime.hpp"

#include <atomic>
#include <future>
#include <map>
#include <set>
#include <stdexcept>
#include <thread>
#include <vector>

#include <sched.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/local/connect_pair.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/steady_timer.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/async_mutex.hpp"
#include "base/task_group.hpp"
#include "base/logging.hpp"
#include "testing/fake_clocks.hpp"
#include "testing/log_capture.hpp"
#include "testing/waiting.hpp"

namespace kestro {
namespace {

namespace asio = boost::asio;
using ::testing::ElementsAre;

std::unique_ptr<Runtime> make_runtime(size_t workers, size_t blocking = 512) {
  auto runtime = Runtime::create({workers, blocking});
  if (!runtime) ADD_FAILURE() << runtime.error().message();
  return std::move(*runtime);
}

constexpr log::Target kLog{"kestro_test"};

uint64_t task_id() {
  const TaskContext* task = current_task();
  return task ? task->id : 0;
}

TEST(Runtime, RunsOneWorkerPerProcessorByDefault) {
  auto runtime = Runtime::create();
  ASSERT_TRUE(runtime.has_value());
  EXPECT_EQ((*runtime)->worker_threads(), available_processors());
  auto& pool = asio::use_service<BlockingPool>(
      asio::query((*runtime)->executor(), asio::execution::context));
  EXPECT_EQ(pool.max_threads(), 512u);
  EXPECT_EQ(pool.thread_count(), 0u);  // started on demand
}

// A process confined to fewer processors than the machine has (taskset, a cgroup's cpuset) runs
// one worker per processor it has. The runtime is made on a thread of its own whose affinity is
// narrowed, so the rest of the test process keeps its own.
TEST(Runtime, CountsTheProcessorsTheProcessMayRunOnNotTheMachines) {
  cpu_set_t all;
  CPU_ZERO(&all);
  ASSERT_EQ(::sched_getaffinity(0, sizeof all, &all), 0);
  std::vector<int> allowed;
  for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu)
    if (CPU_ISSET(cpu, &all)) allowed.push_back(cpu);
  EXPECT_EQ(available_processors(), allowed.size());
  if (allowed.size() < 2) GTEST_SKIP() << "needs a process allowed on two processors or more";

  for (size_t keep : {size_t{1}, size_t{2}}) {
    size_t counted = 0, workers = 0;
    std::thread([&] {
      cpu_set_t some;
      CPU_ZERO(&some);
      for (size_t i = 0; i < keep; ++i) CPU_SET(allowed[i], &some);
      if (::sched_setaffinity(0, sizeof some, &some) != 0) return;
      counted = available_processors();
      auto runtime = Runtime::create();
      if (runtime) workers = (*runtime)->worker_threads();
    }).join();
    EXPECT_EQ(counted, keep);
    EXPECT_EQ(workers, keep);
  }
}

TEST(Runtime, BlockOnRunsMainWithoutATaskIdAndSpawnedTasksGetFreshIds) {
  auto runtime = make_runtime(2);
  auto ids = runtime->block_on([]() -> asio::awaitable<std::vector<uint64_t>> {
    std::vector<uint64_t> out;
    out.push_back(task_id());
    auto ex = co_await asio::this_coro::executor;
    auto child = []() -> asio::awaitable<uint64_t> { co_return task_id(); };
    out.push_back(co_await spawn(ex, child(), asio::use_awaitable));
    out.push_back(co_await spawn(ex, child(), asio::use_awaitable));
    out.push_back(task_id());  // back in main
    co_return out;
  }());
  ASSERT_EQ(ids.size(), 4u);
  EXPECT_EQ(ids[0], 0u);
  EXPECT_GT(ids[1], 0u);
  EXPECT_GT(ids[2], ids[1]);
  EXPECT_EQ(ids[3], 0u);
}

TEST(Runtime, ChildInheritsTheTenantCapturedWhenSpawned) {
  auto runtime = make_runtime(2);
  auto tenant = std::make_shared<const std::string>("acme");
  auto seen = runtime->block_on([](TenantId tenant) -> asio::awaitable<std::vector<TenantId>> {
    auto ex = co_await asio::this_coro::executor;
    auto child = []() -> asio::awaitable<TenantId> { co_return current_task()->tenant; };
    current_task()->tenant = tenant;
    auto started = spawn(ex, child(), asio::use_future);
    current_task()->tenant = nullptr;  // a later change does not reach the child
    std::vector<TenantId> out;
    out.push_back(co_await spawn(ex, child(), asio::use_awaitable));
    out.push_back(started.get());
    co_return out;
  }(tenant));
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0], nullptr);
  EXPECT_EQ(seen[1].get(), tenant.get());  // the same string, not a copy
}

TEST(Runtime, LogLinesInsideATaskCarryItsId) {
  auto clocks = std::make_shared<testing::FakeClocks>();  // 2026-03-01T00:00:00Z
  testing::LogCapture logs(log::LevelFilter::Info, clocks);
  auto runtime = make_runtime(1);
  uint64_t id = runtime->block_on([]() -> asio::awaitable<uint64_t> {
    kLog.info("main");
    co_return co_await spawn(
        co_await asio::this_coro::executor,
        []() -> asio::awaitable<uint64_t> {
          kLog.info("child");
          co_return task_id();
        }(),
        asio::use_awaitable);
  }());
  EXPECT_THAT(logs.lines(), ElementsAre("2026-03-01T00:00:00.000000Z INFO kestro_test - main",
                                        "2026-03-01T00:00:00.000000Z INFO kestro_test [" +
                                            std::to_string(id) + "] - child"));
}

TEST(SpawnBlocking, ReturnsTheResultOrRethrowsInTheCallingTask) {
  auto runtime = make_runtime(2);
  auto tenant = std::make_shared<const std::string>("t");
  runtime->block_on([](TenantId tenant) -> asio::awaitable<void> {
    co_await spawn(
        co_await asio::this_coro::executor,
        [](TenantId tenant) -> asio::awaitable<void> {
          current_task()->tenant = tenant;
          uint64_t id = task_id();
          auto caller = std::this_thread::get_id();
          // The job runs on a pool thread, in the calling task's context.
          auto [thread, job_id, job_tenant] = co_await spawn_blocking([] {
            return std::tuple(std::this_thread::get_id(), task_id(), current_task()->tenant);
          });
          EXPECT_NE(thread, caller);
          EXPECT_EQ(job_id, id);
          EXPECT_EQ(job_tenant.get(), tenant.get());
          bool thrown = false;
          try {
            co_await spawn_blocking([] { throw std::runtime_error("boom"); });
          } catch (const std::runtime_error& e) {
            thrown = std::string_view(e.what()) == "boom";
          }
          EXPECT_TRUE(thrown);
          EXPECT_EQ(task_id(), id);
        }(tenant),
        asio::use_awaitable);
  }(tenant));
}

TEST(SpawnBlocking, NeverStartsMoreThreadsThanTheMaximum) {
  auto runtime = make_runtime(4, 2);
  std::atomic<int> running{0}, peak{0};
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::vector<std::future<void>> done;
  auto job = [&] {
    int now = ++running;
    for (int seen = peak; now > seen && !peak.compare_exchange_weak(seen, now);) {
    }
    released.wait();
    --running;
  };
  // Spread over the worker contexts: their jobs share the main context's pool.
  for (int i = 0; i < 5; ++i) {
    done.push_back(spawn(
        next_worker_executor(runtime->executor()),
        [](auto job) -> asio::awaitable<void> { co_await spawn_blocking(job); }(job),
        asio::use_future));
  }
  // Wait until two jobs run; the other three must queue.
  testing::wait_until([&] { return running.load() >= 2; }, "two jobs to run",
                      [] { std::this_thread::yield(); });
  auto& pool =
      asio::use_service<BlockingPool>(asio::query(runtime->executor(), asio::execution::context));
  EXPECT_EQ(pool.thread_count(), 2u);
  release.set_value();
  for (auto& f : done) f.get();
  EXPECT_EQ(peak.load(), 2);
}

TEST(Runtime, EachContextHasOneThreadOfItsOwnAndWorkIsHandedOutInTurn) {
  // The main context in the turns, and set apart: then it has a thread beside the three and no
  // turn names it.
  struct Case {
    bool main_takes_connections;
    size_t threads;
    size_t first_turn;  // the context index of the first turn
  };
  for (const Case& c : {Case{true, 3, 0}, Case{false, 4, 1}}) {
    SCOPED_TRACE(c.main_takes_connections ? "main in the turns" : "main set apart");
    auto clocks = std::make_shared<testing::FakeClocks>();
    auto runtime = Runtime::create({.worker_threads = 3,
                                    .clocks = clocks,
                                    .drain_limit = Duration::from_secs(10),
                                    .main_takes_connections = c.main_takes_connections});
    ASSERT_TRUE(runtime.has_value());
    Runtime& rt = **runtime;
    ASSERT_EQ(rt.worker_threads(), c.threads);
    EXPECT_EQ(rt.worker_executor(0), rt.executor());

    // Long-lived tasks, each started on the next worker context, as a listener starts
    // connections.
    struct Seen {
      const asio::execution_context* context = nullptr;
      std::thread::id thread;
      bool on_its_context = false;
      std::atomic<bool> ended{false};
    };
    constexpr size_t kTasks = 7;
    std::vector<Seen> seen(kTasks);
    std::vector<const asio::execution_context*> handed;
    for (size_t i = 0; i < kTasks; ++i) {
      IoExecutor ex = next_worker_executor(rt.executor());
      handed.push_back(&asio::query(ex, asio::execution::context));
      rt.tasks().spawn(ex,
                       [](IoExecutor ex, const Clocks& clocks, Seen& s) -> asio::awaitable<void> {
                         s.context = &asio::query(ex, asio::execution::context);
                         s.thread = std::this_thread::get_id();
                         s.on_its_context = ex.running_in_this_thread();
                         co_await clocks.sleep_for(Duration::from_secs(3600));  // until the drain
                         // Resumed on the same thread it started on.
                         s.ended = s.thread == std::this_thread::get_id();
                       }(ex, *clocks, seen[i]));
    }
    clocks->wait_until_sleeping(kTasks);
    std::map<const asio::execution_context*, std::set<std::thread::id>> threads_of;
    std::set<std::thread::id> threads;
    for (size_t i = 0; i < kTasks; ++i) {
      EXPECT_TRUE(seen[i].on_its_context) << i;
      EXPECT_EQ(seen[i].context, handed[i]) << i;
      // In turn over the three: 0, 1, 2, 0, ... (1, 2, 3, 1, ... with the main context apart).
      EXPECT_EQ(seen[i].context,
                &asio::query(rt.worker_executor(c.first_turn + i % 3), asio::execution::context));
      threads_of[seen[i].context].insert(seen[i].thread);
      threads.insert(seen[i].thread);
    }
    EXPECT_EQ(threads_of.size(), 3u);
    for (const auto& [context, ids] : threads_of) EXPECT_EQ(ids.size(), 1u);
    EXPECT_EQ(threads.size(), 3u);  // a thread per context, none shared
    EXPECT_EQ(threads.count(std::this_thread::get_id()), 0u);

    // The drain reaches the tasks on every context.
    EXPECT_TRUE(rt.shutdown());
    for (size_t i = 0; i < kTasks; ++i) EXPECT_TRUE(seen[i].ended) << i;
    EXPECT_EQ(rt.tasks().size(), 0u);
  }
}

TEST(Runtime, NextWorkerOfAPlainIoContextIsThatContext) {
  asio::io_context io;
  auto strand = asio::make_strand(io.get_executor());
  EXPECT_EQ(next_worker_executor(strand), io.get_executor());
  EXPECT_EQ(next_worker_executor(io.get_executor()), io.get_executor());
}

// A task that ignores every cancellation, parked on a read of a socket of another context and
// holding a timer of a third: the drain gives up on it and the shutdown destroys it, with every
// context it touches still there (the address sanitizer's check).
TEST(Runtime, ShutdownDestroysATaskParkedAcrossContexts) {
  auto clocks = std::make_shared<testing::FakeClocks>();
  auto runtime = Runtime::create(
      {.worker_threads = 3, .clocks = clocks, .drain_limit = Duration::from_secs(1)});
  ASSERT_TRUE(runtime.has_value());
  Runtime& rt = **runtime;
  std::atomic<bool> parked{false};
  rt.tasks().spawn(
      rt.worker_executor(1),
      [](IoExecutor main, IoExecutor other, std::atomic<bool>& parked) -> asio::awaitable<void> {
        co_await asio::this_coro::reset_cancellation_state(
            [](asio::cancellation_type) { return asio::cancellation_type::none; });
        asio::steady_timer timer(main);
        asio::local::stream_protocol::socket a(other), b(other);
        asio::local::connect_pair(a, b);
        char byte;
        parked = true;
        co_await asio::async_read(a, asio::buffer(&byte, 1), asio::as_tuple(asio::use_awaitable));
        ADD_FAILURE() << "the read cannot end";
      }(rt.executor(), rt.worker_executor(2), parked));
  testing::wait_until([&] { return parked.load(); }, "the task to park",
                      [] { std::this_thread::yield(); });
  auto done = std::async(std::launch::async, [&] { return rt.shutdown(); });
  clocks->wait_until_sleeping(1);
  clocks->advance(Duration::from_secs(1));  // the graceful step's limit
  clocks->wait_until_sleeping(1);
  clocks->advance(Duration::from_secs(1));  // the forced step's limit
  EXPECT_FALSE(done.get());
  runtime->reset();
}

TEST(AsyncMutex, WaitersSuspendAndGetTheLockInTurn) {
  asio::io_context io;
  AsyncMutex mutex;
  std::vector<std::string> events;
  auto worker = [&](std::string name) -> asio::awaitable<void> {
    auto guard = co_await mutex.lock();
    events.push_back(name + " in");
    co_await asio::post(io, asio::use_awaitable);  // yield while holding the lock
    events.push_back(name + " out");
  };
  for (auto name : {"a", "b", "c"}) asio::co_spawn(io, worker(name), asio::detached);
  io.run();
  EXPECT_THAT(events, ElementsAre("a in", "a out", "b in", "b out", "c in", "c out"));
}

TEST(AsyncMutex, TryLockTakesOnlyAFreeLockAndWaitersStillGetItInTurn) {
  asio::io_context io;
  AsyncMutex mutex;
  std::vector<std::string> events;
  {
    auto held = mutex.try_lock();
    ASSERT_TRUE(held.has_value());
    EXPECT_FALSE(mutex.try_lock().has_value());
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
          auto guard = co_await mutex.lock();
          events.push_back("waiter in");
        },
        asio::detached);
    io.poll();  // the waiter queues behind the held lock
    EXPECT_TRUE(events.empty());
  }  // released: the lock passes to the waiter, not to a later try_lock
  EXPECT_FALSE(mutex.try_lock().has_value());
  io.restart();
  io.run();
  EXPECT_THAT(events, ElementsAre("waiter in"));
  EXPECT_TRUE(mutex.try_lock().has_value());
}

}  // namespace
}  // namespace kestro
