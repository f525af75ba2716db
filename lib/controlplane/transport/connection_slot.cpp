#include "controlplane/transport/connection_slot.hpp"

#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace kestro::controlplane {
namespace {

class DefaultRegistrationChecker final : public RegistrationChecking {
 public:
  boost::asio::awaitable<bool> agent_proxy_is_registered() override {
    auto& slot = control_plane_connection();
    auto guard = co_await slot.mutex.lock();
    co_return slot.value.channel.has_value() && slot.value.token != nullptr;
  }
};

}  // namespace

uint64_t ChannelPublications::version() const {
  std::lock_guard lock(mutex_);
  return version_;
}

void ChannelPublications::publish() {
  std::map<uint64_t, Completion<>> woken;
  {
    std::lock_guard lock(mutex_);
    ++version_;
    woken.swap(waiters_);
  }
  for (auto& [id, waiter] : woken) waiter();
}

void ChannelPublications::leave(uint64_t id) {
  Completion<> waiter;
  {
    std::lock_guard lock(mutex_);
    auto it = waiters_.find(id);
    if (it == waiters_.end()) return;
    waiter = std::move(it->second);
    waiters_.erase(it);
  }
  waiter();
}

boost::asio::awaitable<void> ChannelPublications::changed_since(uint64_t seen) {
  namespace asio = boost::asio;
  co_await asio::async_initiate<const asio::use_awaitable_t<>, void()>(
      [this, seen](auto handler) {
        auto slot = asio::get_associated_cancellation_slot(handler);
        Completion<> waiter(std::move(handler));
        std::unique_lock lock(mutex_);
        if (version_ != seen) {
          lock.unlock();
          waiter();
          return;
        }
        uint64_t id = next_waiter_++;
        if (slot.is_connected()) {
          slot.assign([this, id](asio::cancellation_type) { leave(id); });
        }
        waiters_.emplace(id, std::move(waiter));
      },
      asio::use_awaitable);
}

ConnectionSlot& control_plane_connection() {
  static ConnectionSlot* slot = new ConnectionSlot;  // lives until the process ends
  return *slot;
}

std::unique_ptr<RegistrationChecking> default_registration_checker() {
  return std::make_unique<DefaultRegistrationChecker>();
}

}  // namespace kestro::controlplane
