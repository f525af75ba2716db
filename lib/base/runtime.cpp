#include "base/runtime.hpp"

#include <fmt/format.h>

#include "base/task_group.hpp"

namespace kestro {

namespace asio = boost::asio;

asio::execution_context::id BlockingPool::id;

BlockingPool::BlockingPool(asio::execution_context& context, size_t max_threads)
    : service(context), max_threads_(max_threads == 0 ? 1 : max_threads) {}

BlockingPool::~BlockingPool() { shutdown(); }

void BlockingPool::submit(std::move_only_function<void()> job) {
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

Result<std::unique_ptr<Runtime>> Runtime::create(RuntimeOptions options) {
  size_t workers = options.worker_threads;
  size_t max_blocking = options.max_blocking_threads;
  if (workers == 0) workers = std::max(1u, std::thread::hardware_concurrency());
  std::unique_ptr<Runtime> runtime(new Runtime(std::move(options)));
  asio::make_service<BlockingPool>(runtime->io_, max_blocking);
  runtime->work_.emplace(runtime->io_.get_executor());
  try {
    for (size_t i = 0; i < workers; ++i) {
      runtime->workers_.emplace_back([io = &runtime->io_] {
        try {
          io->run();
        } catch (const std::exception& e) {
          // Tasks catch their own exceptions; only a plain handler can throw here.
          fatal(fmt::format("a handler threw: {}", e.what()));
        }
      });
    }
  } catch (const std::system_error& e) {
    return fail(RuntimeError::ThreadStart, fmt::format("cannot start a worker thread: {}", e.what()));
  }
  return runtime;
}

Runtime::Runtime(RuntimeOptions options)
    : clocks_(options.clocks ? std::move(options.clocks) : system_clocks()),
      drain_limit_(options.drain_limit),
      tasks_(std::make_unique<TaskGroup>()) {}

Runtime::~Runtime() { shutdown(); }

bool Runtime::shutdown() {
  if (drained_) return *drained_;
  drained_ = workers_.empty() || block_on(tasks_->drain(*clocks_, drain_limit_));
  work_.reset();
  io_.stop();
  for (auto& t : workers_) t.join();
  // The io_context's destructor shuts the blocking pool down, then destroys unfinished tasks.
  return *drained_;
}

namespace detail {

std::shared_ptr<TaskContext> child_context() {
  const TaskContext* parent = current_task();
  return std::make_shared<TaskContext>(
      TaskContext{next_task_id(), parent ? parent->tenant : nullptr});
}

std::shared_ptr<TaskContext> task_context_of(const asio::any_io_executor& ex) {
  if (const auto* task = ex.target<TaskExecutor>()) return task->context();
  if (const auto* task = ex.target<StrandTaskExecutor>()) return task->context();
  return nullptr;
}

}  // namespace detail

}  // namespace kestro
