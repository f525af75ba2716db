#include "controlplane/transport/connection_status.hpp"

#include <mutex>
#include <vector>

#include <boost/asio/async_result.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/async_completion.hpp"

namespace kestro::controlplane::connection_status {
namespace {

struct Cell {
  std::mutex mutex;
  ConnectionStatus value = ConnectionStatus::Disconnected;
  std::optional<SystemTime> unreachable_since;
  uint64_t version = 0;
  std::vector<Completion<ConnectionStatus>> waiters;
};

Cell& cell() {
  static Cell* c = new Cell;  // lives until the process ends
  return *c;
}

void publish(ConnectionStatus value) {
  std::vector<Completion<ConnectionStatus>> woken;
  {
    auto& c = cell();
    std::lock_guard lock(c.mutex);
    c.value = value;
    if (value == ConnectionStatus::Connected) {
      c.unreachable_since.reset();
    } else if (value == ConnectionStatus::Disconnected && !c.unreachable_since) {
      c.unreachable_since = system_clocks()->wall_now();
    }
    ++c.version;
    woken.swap(c.waiters);
  }
  for (auto& w : woken) w(value);
}

}  // namespace

void set_disconnected() { publish(ConnectionStatus::Disconnected); }
void set_connecting() { publish(ConnectionStatus::Connecting); }
void set_connected() { publish(ConnectionStatus::Connected); }

ConnectionStatus current() {
  auto& c = cell();
  std::lock_guard lock(c.mutex);
  return c.value;
}

bool is_connected() { return current() == ConnectionStatus::Connected; }

std::optional<SystemTime> unreachable_since() {
  auto& c = cell();
  std::lock_guard lock(c.mutex);
  return c.unreachable_since;
}

Receiver::Receiver() {
  auto& c = cell();
  std::lock_guard lock(c.mutex);
  seen_ = c.version;
}

ConnectionStatus Receiver::value() const { return current(); }

boost::asio::awaitable<ConnectionStatus> Receiver::changed() {
  namespace asio = boost::asio;
  uint64_t& seen = seen_;
  auto value = co_await asio::async_initiate<const asio::use_awaitable_t<>, void(ConnectionStatus)>(
      [&seen](auto handler) {
        auto& c = cell();
        std::unique_lock lock(c.mutex);
        Completion<ConnectionStatus> done(std::move(handler));
        if (c.version != seen) {
          auto v = c.value;
          lock.unlock();
          done(v);
          return;
        }
        c.waiters.push_back(std::move(done));
      },
      asio::use_awaitable);
  {
    auto& c = cell();
    std::lock_guard lock(c.mutex);
    seen = c.version;
  }
  co_return value;
}

Receiver subscribe() { return Receiver(); }

boost::asio::awaitable<void> wait_until_connected() {
  auto receiver = subscribe();
  while (receiver.value() != ConnectionStatus::Connected) {
    (void)co_await receiver.changed();
  }
}

}  // namespace kestro::controlplane::connection_status
