#include "base/runtime.hpp"

#include <atomic>
#include <future>
#include <set>
#include <stdexcept>
#include <thread>

#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/async_mutex.hpp"
#include "base/logging.hpp"
#include "testing/fake_clocks.hpp"
#include "testing/log_capture.hpp"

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
  EXPECT_EQ((*runtime)->worker_threads(), std::max(1u, std::thread::hardware_concurrency()));
  auto& pool = asio::use_service<BlockingPool>(
      asio::query((*runtime)->executor(), asio::execution::context));
  EXPECT_EQ(pool.max_threads(), 512u);
  EXPECT_EQ(pool.thread_count(), 0u);  // started on demand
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
  EXPECT_THAT(logs.lines(),
              ElementsAre("2026-03-01T00:00:00.000000Z INFO kestro_test - main",
                          "2026-03-01T00:00:00.000000Z INFO kestro_test [" + std::to_string(id) +
                              "] - child"));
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
  for (int i = 0; i < 5; ++i) {
    done.push_back(spawn(
        *runtime, [](auto job) -> asio::awaitable<void> { co_await spawn_blocking(job); }(job),
        asio::use_future));
  }
  // Wait until two jobs run; the other three must queue.
  while (running.load() < 2) std::this_thread::yield();
  auto& pool = asio::use_service<BlockingPool>(
      asio::query(runtime->executor(), asio::execution::context));
  EXPECT_EQ(pool.thread_count(), 2u);
  release.set_value();
  for (auto& f : done) f.get();
  EXPECT_EQ(peak.load(), 2);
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
