#include "http/client_pool.hpp"

#include <algorithm>
#include <chrono>
#include <utility>

#include <boost/asio/post.hpp>

#include "base/executors.hpp"

namespace kestro::http::client_detail {

namespace asio = boost::asio;

ConnectionPool::ConnectionPool(std::shared_ptr<const Clocks> clocks, Duration idle_timeout,
                               size_t max_idle_per_origin)
    : clocks_(std::move(clocks)),
      idle_timeout_(idle_timeout),
      max_idle_per_origin_(max_idle_per_origin) {}

ConnectionPtr ConnectionPool::checkout(const std::string& key) {
  MonotonicTime now = clocks_->monotonic_now();
  std::lock_guard lock(mutex_);
  auto it = idle_.find(key);
  if (it == idle_.end()) return nullptr;
  auto& list = it->second;
  while (!list.empty()) {
    ConnectionPtr c = std::move(list.back());
    list.pop_back();
    if (now - c->idle_since >= idle_timeout_.to_chrono() || c->looks_closed()) {
      c->close();
      continue;
    }
    c->reused = true;
    return c;
  }
  return nullptr;
}

void ConnectionPool::give_back(ConnectionPtr c, const asio::any_io_executor& ex) {
  // An idle connection keeps no buffer of record or chunk size.
  c->release_idle_memory();
  c->idle_since = clocks_->monotonic_now();
  {
    std::lock_guard lock(mutex_);
    auto& list = idle_[c->key];
    if (closing_ || list.size() >= max_idle_per_origin_) {
      c->close();
      return;
    }
    list.push_back(std::move(c));
    if (sweeping_) return;
    sweeping_ = true;
  }
  // The sweeper runs on the io_context of the connection's socket, on a strand of its own (or the
  // context itself when one thread runs it), started from a handler of its own rather than
  // inline, and outside the lock: the sweep takes the lock itself.
  const IoExecutor io = io_executor_of(ex);
  asio::post(io, [self = shared_from_this(), io] { self->tasks_.spawn(io, sweep(self)); });
}

asio::awaitable<void> ConnectionPool::sweep(std::shared_ptr<ConnectionPool> self) {
  for (;;) {
    std::optional<MonotonicTime> next;
    {
      std::lock_guard lock(self->mutex_);
      MonotonicTime now = self->clocks_->monotonic_now();
      auto limit = self->idle_timeout_.to_chrono();
      for (auto& [key, list] : self->idle_) {
        std::erase_if(list, [&](ConnectionPtr& c) {
          if (now - c->idle_since < limit) return false;
          c->close();
          return true;
        });
        for (auto& c : list) {
          auto due = c->idle_since + std::chrono::duration_cast<MonotonicTime::duration>(limit);
          if (!next || due < *next) next = due;
        }
      }
      if (!next || self->closing_) {
        self->sweeping_ = false;
        co_return;
      }
    }
    bool slept = co_await self->clocks_->sleep_until(*next);
    if (!slept) {
      std::lock_guard lock(self->mutex_);
      self->sweeping_ = false;
      co_return;
    }
  }
}

size_t ConnectionPool::close_idle() {
  std::map<std::string, std::vector<ConnectionPtr>> idle;
  {
    std::lock_guard lock(mutex_);
    idle.swap(idle_);
  }
  // Closed and freed outside the lock (a sweep that finds the pool empty ends by itself).
  size_t closed = 0;
  for (auto& [key, list] : idle) {
    for (auto& c : list) c->close();
    closed += list.size();
  }
  return closed;
}

void ConnectionPool::close() {
  {
    std::lock_guard lock(mutex_);
    closing_ = true;
    for (auto& [key, list] : idle_) {
      for (auto& c : list) c->close();
    }
    idle_.clear();
  }
  tasks_.cancel(asio::cancellation_type::terminal);
}

size_t ConnectionPool::idle() const {
  std::lock_guard lock(mutex_);
  size_t n = 0;
  for (const auto& [key, list] : idle_) n += list.size();
  return n;
}

size_t ConnectionPool::idle_holding_buffers() const {
  std::lock_guard lock(mutex_);
  size_t n = 0;
  for (const auto& [key, list] : idle_) {
    n += static_cast<size_t>(
        std::ranges::count_if(list, [](const ConnectionPtr& c) { return c->holds_busy_memory(); }));
  }
  return n;
}

}  // namespace kestro::http::client_detail
