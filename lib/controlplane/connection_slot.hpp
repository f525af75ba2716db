#pragma once
// The process-wide connection slot: the authenticated channel that the global command queue's
// connect loop publishes, and an access token that nothing in this program stores. Readers lock,
// copy what they need and unlock at once. `RegistrationChecking` asks it whether the agent is
// registered: only when it holds both.

#include <memory>
#include <optional>

#include <boost/asio/awaitable.hpp>

#include "base/async_mutex.hpp"
#include "controlplane/bearer_token.hpp"

namespace kestro::controlplane {

class CloudAccessToken;

struct ControlPlaneConnection {
  std::optional<BearerTokenService> channel;
  std::shared_ptr<const CloudAccessToken> token;
};

// The slot and the asynchronous mutex that guards it; created on first use.
struct ConnectionSlot {
  AsyncMutex mutex;
  ControlPlaneConnection value;
};
ConnectionSlot& control_plane_connection();

class RegistrationChecking {
 public:
  virtual ~RegistrationChecking() = default;
  virtual boost::asio::awaitable<bool> agent_proxy_is_registered() = 0;
};

// Registered exactly when the slot holds both a channel and a token.
std::unique_ptr<RegistrationChecking> default_registration_checker();

}  // namespace kestro::controlplane
