#include "testing/fake_clocks.hpp"

#include <string>
#include <vector>

#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "testing/waiting.hpp"

namespace kestro::testing {

namespace asio = boost::asio;
using namespace std::chrono;

FakeClocks::FakeClocks()
    : wall_(sys_days{year{2026} / March / 1}), monotonic_(hours(1)), boot_(hours(1)) {}

SystemTime FakeClocks::wall_now() const noexcept {
  std::lock_guard lock(mutex_);
  return wall_;
}

MonotonicTime FakeClocks::monotonic_now() const noexcept {
  std::lock_guard lock(mutex_);
  return monotonic_;
}

BootTime FakeClocks::boot_now() const noexcept {
  std::lock_guard lock(mutex_);
  return boot_;
}

asio::awaitable<bool> FakeClocks::sleep_until(MonotonicTime deadline) const {
  return asio::async_initiate<const asio::use_awaitable_t<>&, void(bool)>(
      [this, deadline](auto handler) {
        auto slot = asio::get_associated_cancellation_slot(handler);
        add_sleep(deadline, slot, Completion<bool>(std::move(handler)));
      },
      asio::use_awaitable);
}

void FakeClocks::wait_until(const asio::any_io_executor& executor, MonotonicTime deadline,
                            asio::cancellation_slot slot, WaitDone done) const {
  add_sleep(deadline, slot, Completion<bool>(asio::bind_executor(executor, std::move(done))));
}

void FakeClocks::add_sleep(MonotonicTime deadline, asio::cancellation_slot slot,
                           Completion<bool> done) const {
  std::unique_lock lock(mutex_);
  if (deadline <= monotonic_) {
    lock.unlock();
    done(true);
    return;
  }
  Key key{deadline, next_seq_++};
  // The canceller goes in before the sleep can complete: once the sleep is registered an advance
  // on another thread may complete it.
  if (slot.is_connected()) {
    slot.assign([this, key](asio::cancellation_type) { cancel_sleep(key); });
  }
  sleeps_.emplace(key, std::move(done));
  lock.unlock();
  sleeping_.notify_all();
}

void FakeClocks::cancel_sleep(Key key) const {
  Completion<bool> done;
  {
    std::lock_guard lock(mutex_);
    auto it = sleeps_.find(key);
    if (it == sleeps_.end()) return;
    done = std::move(it->second);
    sleeps_.erase(it);
  }
  done(false);
}

void FakeClocks::advance(Duration delay) {
  std::vector<Completion<bool>> due;
  {
    std::lock_guard lock(mutex_);
    wall_ = add_clamped(wall_, delay);
    monotonic_ = add_clamped(monotonic_, delay);
    boot_ = add_clamped(boot_, delay);
    while (!sleeps_.empty() && sleeps_.begin()->first.deadline <= monotonic_) {
      due.push_back(std::move(sleeps_.begin()->second));
      sleeps_.erase(sleeps_.begin());
    }
  }
  for (auto& done : due) done(true);
}

void FakeClocks::suspend(Duration delay) {
  std::lock_guard lock(mutex_);
  wall_ = add_clamped(wall_, delay);
  boot_ = add_clamped(boot_, delay);
}

void FakeClocks::set_wall(SystemTime time) {
  std::lock_guard lock(mutex_);
  wall_ = time;
}

void FakeClocks::wait_until_sleeping(size_t count) const {
  std::unique_lock lock(mutex_);
  if (!sleeping_.wait_for(lock, kWaitLimit, [&] { return sleeps_.size() >= count; })) {
    const size_t pending = sleeps_.size();
    lock.unlock();
    wait_ran_out(std::to_string(count) + " sleeps on the fake clocks (" + std::to_string(pending) +
                     " pending)",
                 kWaitLimit);
  }
}

std::optional<Duration> FakeClocks::next_sleep_ends_in() const {
  std::lock_guard lock(mutex_);
  if (sleeps_.empty()) return std::nullopt;
  return Duration::from_chrono(sleeps_.begin()->first.deadline - monotonic_);
}

bool FakeClocks::wait_until_sleeping_for(size_t count, std::chrono::milliseconds limit) const {
  std::unique_lock lock(mutex_);
  return sleeping_.wait_for(lock, limit, [&] { return sleeps_.size() >= count; });
}

size_t FakeClocks::pending_sleeps() const {
  std::lock_guard lock(mutex_);
  return sleeps_.size();
}

}  // namespace kestro::testing
