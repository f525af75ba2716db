#include "controlplane/connection_slot.hpp"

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

ConnectionSlot& control_plane_connection() {
  static ConnectionSlot* slot = new ConnectionSlot;  // lives until the process ends
  return *slot;
}

std::unique_ptr<RegistrationChecking> default_registration_checker() {
  return std::make_unique<DefaultRegistrationChecker>();
}

}  // namespace kestro::controlplane
