#include "base/runtime.hpp"

#include <atomic>
#include <thread>

#include <sched.h>

#include <fmt/format.h>

#include "base/one_thread.hpp"
#include "base/task_group.hpp"

namespace kestro {

namespace asio = boost::asio;

asio::execution_context::id BlockingPool::id;

BlockingPool::BlockingPool(asio::execution_context& context, size_t max_threads)
    : service(context), max_threads_(max_threads == 0 ? 1 : max_threads) {}

BlockingPool::BlockingPool(asio::execution_context& context, BlockingPool& shared)
    : service(context), shared_(&shared), max_threads_(shared.max_threads()) {}

BlockingPool::~BlockingPool() { shutdown(); }

void BlockingPool::submit(std::move_only_function<void()> job) {
  if (shared_) return shared_->submit(std::move(job));
  std::unique_lock lock(mutex_);
  if (stopping_) return;  // dropped, as queued jobs are at shut-down
  queue_.push_back(std::move(job));
  if (idle_ == 0 && threads_.size() < max_threads_) {
    try {
      threads_.emplace_back([this] { run_worker(); });
    } catch (const std::system_error& e) {
      // With at least one thread the job still runs once a thread is free.
      if (threads_.empty()) fatal(fmt::format("cannot start a blocking thread: {}", e.what()));
    }
  }
  lock.unlock();
  wake_.notify_one();
}

size_t BlockingPool::thread_count() const {
  if (shared_) return shared_->thread_count();
  std::lock_guard lock(mutex_);
  return threads_.size();
}

void BlockingPool::run_worker() {
  std::unique_lock lock(mutex_);
  for (;;) {
    ++idle_;
    wake_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
    --idle_;
    if (stopping_) return;
    auto job = std::move(queue_.front());
    queue_.pop_front();
    lock.unlock();
    job();
    job = nullptr;  // released outside the lock
    lock.lock();
  }
}

void BlockingPool::shutdown() {
  std::vector<std::thread> threads;
  std::deque<std::move_only_function<void()>> dropped;
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
    threads.swap(threads_);
    dropped.swap(queue_);
  }
  wake_.notify_all();
  for (auto& t : threads) t.join();
}

namespace {

// The executors of a runtime's contexts, installed as a service on each of them, so that code
// holding any executor of the runtime finds the next worker context.
class WorkerRing final : public asio::execution_context::service {
 public:
  static asio::execution_context::id id;

  struct Ring {
    std::vector<IoExecutor> executors;
    std::atomic<size_t> next{0};
  };

  WorkerRing(asio::execution_context& context, std::shared_ptr<Ring> ring)
      : service(context), ring_(std::move(ring)) {}
  // Never made this way: only looked up where the runtime installed one.
  explicit WorkerRing(asio::execution_context& context) : service(context) {
    fatal("WorkerRing: used without a runtime");
  }

  IoExecutor next() noexcept {
    size_t turn = ring_->next.fetch_add(1, std::memory_order_relaxed);
    return ring_->executors[turn % ring_->executors.size()];
  }

 private:
  void shutdown() override {}

  std::shared_ptr<Ring> ring_;
};

asio::execution_context::id WorkerRing::id;

}  // namespace

// Asio shuts an io_context's services down (destroying the handlers still queued, and with them
// the coroutine frames they own) only in its destructor; the runtime does it for all its contexts
// first, so that a frame parked on one context that owns a socket or timer of another never
// outlives that other context.
class Runtime::Context final : public asio::io_context {
 public:
  Context() : io_context(BOOST_ASIO_CONCURRENCY_HINT_1) {}
  void shut_down() { shutdown(); }
};

size_t available_processors() noexcept {
  // The processors this process may run on: a daemon started under `taskset`, or in a cgroup
  // cpuset, gets as many workers as it has processors, not one per processor of the machine,
  // which would leave its workers queued behind each other on the few it has.
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof set, &set) == 0) {
    const int count = CPU_COUNT(&set);
    if (count > 0) return static_cast<size_t>(count);
  }
  // A machine of more processors than the set holds, or no answer: the machine's count.
  return std::max(1u, std::thread::hardware_concurrency());
}

Result<std::unique_ptr<Runtime>> Runtime::create(RuntimeOptions options) {
  size_t workers = options.worker_threads;
  size_t max_blocking = options.max_blocking_threads;
  if (workers == 0) workers = available_processors();
  const bool main_apart = !options.main_takes_connections;
  std::unique_ptr<Runtime> runtime(new Runtime(std::move(options), workers + (main_apart ? 1 : 0)));
  auto& contexts = runtime->contexts_;
  auto& shared_pool = asio::make_service<BlockingPool>(*contexts.front(), max_blocking);
  auto ring = std::make_shared<WorkerRing::Ring>();
  ring->executors.assign(runtime->executors_.begin() + (main_apart ? 1 : 0),
                         runtime->executors_.end());
  for (size_t i = 0; i < contexts.size(); ++i) {
    if (i > 0) asio::make_service<BlockingPool>(*contexts[i], shared_pool);
    asio::make_service<WorkerRing>(*contexts[i], ring);
    mark_run_by_one_thread(*contexts[i]);
    runtime->work_.emplace_back(contexts[i]->get_executor());
  }
  try {
    for (auto& context : contexts) {
      runtime->threads_.emplace_back([io = context.get()] {
        try {
          io->run();
        } catch (const std::exception& e) {
          // Tasks catch their own exceptions; only a plain handler can throw here.
          fatal(fmt::format("a handler threw: {}", e.what()));
        }
      });
    }
  } catch (const std::system_error& e) {
    return fail(RuntimeError::ThreadStart,
                fmt::format("cannot start a worker thread: {}", e.what()));
  }
  return runtime;
}

Runtime::Runtime(RuntimeOptions options, size_t contexts)
    : clocks_(options.clocks ? std::move(options.clocks) : system_clocks()),
      drain_limit_(options.drain_limit),
      tasks_(std::make_unique<TaskGroup>()) {
  for (size_t i = 0; i < contexts; ++i) {
    contexts_.push_back(std::make_unique<Context>());
    executors_.push_back(contexts_.back()->get_executor());
  }
}

Runtime::~Runtime() {
  shutdown();
  // The group's unfinished members hold strands of the contexts: it goes before them.
  tasks_.reset();
  // The workers' blocking pools hand their jobs to the main context's: it goes last.
  while (!contexts_.empty()) contexts_.pop_back();
}

bool Runtime::shutdown() {
  if (drained_) return *drained_;
  drained_ = threads_.empty() || block_on(tasks_->drain(*clocks_, drain_limit_));
  work_.clear();
  for (auto& context : contexts_) context->stop();
  for (auto& t : threads_) t.join();
  // Unfinished tasks are destroyed while every context still exists. The main context goes first:
  // its blocking pool joins the pool's threads, whose last completions go to the other contexts.
  // A destructor run in the first round may post to a context already done with; the second
  // round destroys what it posted.
  for (int round = 0; round < 2; ++round) {
    for (auto& context : contexts_) context->shut_down();
  }
  return *drained_;
}

IoExecutor next_worker_executor(const asio::any_io_executor& executor) {
  asio::execution_context& context = asio::query(executor, asio::execution::context);
  if (asio::has_service<WorkerRing>(context)) return asio::use_service<WorkerRing>(context).next();
  if (const auto* strand = executor.target<StrandTaskExecutor>())
    return strand->inner().get_inner_executor();
  if (const auto* strand = executor.target<StrandExecutor>()) return strand->get_inner_executor();
  if (const auto* task = executor.target<TaskExecutor>()) return task->inner();
  if (const auto* plain = executor.target<IoExecutor>()) return *plain;
  fatal("next_worker_executor: the executor is not an io_context executor or a strand of one");
}

}  // namespace kestro
