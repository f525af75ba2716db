#include "types/tenant_scope.hpp"

#include <future>
#include <thread>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "base/runtime.hpp"

namespace kestro::types {
namespace {

namespace asio = boost::asio;

TenantId tenant(const char* id) { return std::make_shared<const std::string>(id); }

std::unique_ptr<Runtime> make_runtime(size_t workers) {
  auto runtime = Runtime::create({workers, 4});
  if (!runtime) ADD_FAILURE() << runtime.error().message();
  return std::move(*runtime);
}

struct Reading {
  TenantId tenant;
  std::string suffix;
};

asio::awaitable<Reading> read_scope() { co_return Reading{current_tenant(), tenant_log_suffix()}; }

TEST(TenantScope, OutsideAnyScopeThereIsNoTenant) {
  EXPECT_EQ(current_tenant(), nullptr);
  EXPECT_EQ(tenant_log_suffix(), "");
  auto runtime = make_runtime(1);
  auto r = runtime->block_on(
      spawn_in_tenant_scope(runtime->executor(), read_scope(), asio::use_awaitable));
  EXPECT_EQ(r.tenant, nullptr);
  EXPECT_EQ(r.suffix, "");
}

TEST(TenantScope, SuffixNamesTheTenantAsStored) {
  auto runtime = make_runtime(1);
  struct Case {
    const char* id;
    const char* suffix;
  };
  for (Case c : {Case{"abc123", " [tenant_id=abc123]"}, Case{"", " [tenant_id=]"},
                 Case{"a b\"c", " [tenant_id=a b\"c]"}}) {
    auto r = runtime->block_on(in_tenant_scope(tenant(c.id), read_scope()));
    EXPECT_EQ(r.suffix, c.suffix);
    ASSERT_NE(r.tenant, nullptr);
    EXPECT_EQ(*r.tenant, c.id);
  }
}

TEST(TenantScope, NestedScopesHideAndRestoreTheOuterTenant) {
  auto runtime = make_runtime(2);
  auto acme = tenant("acme"), beta = tenant("beta");
  auto seen = runtime->block_on(
      in_tenant_scope(acme, [](TenantId beta) -> asio::awaitable<std::vector<TenantId>> {
        std::vector<TenantId> out;
        out.push_back(current_tenant());
        out.push_back((co_await in_tenant_scope(beta, read_scope())).tenant);
        out.push_back(current_tenant());
        // A null tenant changes nothing.
        out.push_back((co_await in_tenant_scope(nullptr, read_scope())).tenant);
        co_return out;
      }(beta)));
  ASSERT_EQ(seen.size(), 4u);
  EXPECT_EQ(seen[0], acme);
  EXPECT_EQ(seen[1], beta);
  EXPECT_EQ(seen[2], acme);
  EXPECT_EQ(seen[3], acme);
  // After the scope, the main has no tenant again.
  EXPECT_EQ(runtime->block_on(read_scope()).tenant, nullptr);
}

TEST(TenantScope, LeavingByAnExceptionRestoresThePreviousTenant) {
  auto runtime = make_runtime(1);
  auto after = runtime->block_on([]() -> asio::awaitable<TenantId> {
    try {
      co_await in_tenant_scope(tenant("x"), []() -> asio::awaitable<void> {
        throw std::runtime_error("inner");
        co_return;
      }());
    } catch (const std::runtime_error&) {
    }
    co_return current_tenant();
  }());
  EXPECT_EQ(after, nullptr);
}

// The scope follows the task to another worker thread and into the tasks it spawns.
//
// With two workers the hop is forced: a blocker occupies one worker (W) before the task starts,
// so the task starts on the other one (A). While the task waits for a blocking job, the job
// occupies A with a second blocker and only then frees W, so the task can only resume on W.
TEST(TenantScope, FollowsTheTaskAcrossWorkerThreadsAndIntoSpawnedChildren) {
  // Two threads on one io_context (a runtime gives each context one thread), so the task can
  // resume on the other one.
  asio::io_context io(2);
  auto work = asio::make_work_guard(io);
  std::thread t1([&io] { io.run(); }), t2([&io] { io.run(); });
  std::promise<void> w_started, release_w, a_blocked, release_a;
  asio::post(io.get_executor(), [&] {
    w_started.set_value();
    release_w.get_future().wait();
  });
  w_started.get_future().wait();

  struct Seen {
    std::thread::id start, resumed;
    TenantId before, in_job, after, child;
    std::string child_suffix;
  };
  auto acme = tenant("acme");
  auto body = [&]() -> asio::awaitable<Seen> {
    Seen s;
    s.start = std::this_thread::get_id();
    s.before = current_tenant();
    s.in_job = co_await spawn_blocking([&] {
      asio::post(io.get_executor(), [&] {
        a_blocked.set_value();
        release_a.get_future().wait();
      });
      a_blocked.get_future().wait();
      release_w.set_value();
      return current_tenant();
    });
    s.resumed = std::this_thread::get_id();
    s.after = current_tenant();
    release_a.set_value();
    auto child = co_await spawn_in_tenant_scope(co_await asio::this_coro::executor, read_scope(),
                                                asio::use_awaitable);
    s.child = child.tenant;
    s.child_suffix = child.suffix;
    co_return s;
  };
  Seen s = spawn(io.get_executor(), in_tenant_scope(acme, body()), asio::use_future).get();
  work.reset();
  io.stop();
  t1.join();
  t2.join();

  EXPECT_NE(s.resumed, s.start);
  EXPECT_EQ(s.before.get(), acme.get());
  EXPECT_EQ(s.in_job.get(), acme.get());
  EXPECT_EQ(s.after.get(), acme.get());  // the same string, not a copy
  EXPECT_EQ(s.child.get(), acme.get());
  EXPECT_EQ(s.child_suffix, " [tenant_id=acme]");
}

// A scope entered by one branch of a parallel group belongs to that branch: while it waits, its
// sibling and, after the group, the task itself see the task's own tenant (none here).
TEST(TenantScope, ABranchOfAParallelGroupKeepsItsScopeToItself) {
  using namespace asio::experimental::awaitable_operators;
  auto runtime = make_runtime(1);
  auto acme = tenant("acme");
  struct Seen {
    TenantId scoped_before, scoped_after, sibling, after_group;
  };
  auto seen = runtime->block_on([](TenantId acme) -> asio::awaitable<Seen> {
    Seen s;
    auto executor = co_await asio::this_coro::executor;
    auto gate =
        std::make_shared<asio::steady_timer>(executor, asio::steady_timer::time_point::max());
    auto scoped = [](Seen& s, std::shared_ptr<asio::steady_timer> gate) -> asio::awaitable<void> {
      s.scoped_before = current_tenant();
      auto [ec] = co_await gate->async_wait(asio::as_tuple(asio::use_awaitable));
      (void)ec;
      s.scoped_after = current_tenant();
    };
    auto sibling = [](Seen& s, std::shared_ptr<asio::steady_timer> gate) -> asio::awaitable<void> {
      // Let the scoped branch reach its wait first.
      for (int i = 0; i < 3; ++i)
        co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
      s.sibling = current_tenant();
      gate->cancel();
    };
    co_await (in_tenant_scope(acme, scoped(s, gate)) && sibling(s, gate));
    s.after_group = current_tenant();
    co_return s;
  }(acme));
  EXPECT_EQ(seen.scoped_before, acme);
  EXPECT_EQ(seen.scoped_after, acme);
  EXPECT_EQ(seen.sibling, nullptr);
  EXPECT_EQ(seen.after_group, nullptr);
}

TEST(TenantScope, SharedStringLivesAsLongAsItsLastReference) {
  auto runtime = make_runtime(1);
  std::weak_ptr<const std::string> weak;
  TenantId kept;
  {
    auto id = tenant("t");
    weak = id;
    kept = runtime->block_on(in_tenant_scope(std::move(id), read_scope())).tenant;
  }
  EXPECT_FALSE(weak.expired());
  EXPECT_EQ(weak.use_count(), 1);
  kept.reset();
  EXPECT_TRUE(weak.expired());
}

}  // namespace
}  // namespace kestro::types
