#pragma once
// The process-wide connection slot: the authenticated channel that the global command queue's
// connect loop publishes, and an access token that nothing in this program stores. Readers lock,
// copy what they need and unlock at once. `RegistrationChecking` asks it whether the agent is
// registered: only when it holds both.

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>

#include <boost/asio/awaitable.hpp>

#include "base/async_completion.hpp"
#include "base/async_mutex.hpp"
#include "controlplane/transport/bearer_token.hpp"

namespace kestro::controlplane {

class CloudAccessToken;

// A counter of publications with waiters: whoever stores a new channel publishes, and a call
// that waits for a connection wakes at the next publication to take the new channel.
class ChannelPublications {
 public:
  uint64_t version() const;
  // Counts one publication and wakes every waiter.
  void publish();
  // Completes as soon as the version differs from `seen` (at once if it already does); a
  // cancelled wait completes at once.
  boost::asio::awaitable<void> changed_since(uint64_t seen);

 private:
  void leave(uint64_t id);

  mutable std::mutex mutex_;
  uint64_t version_ = 0;
  uint64_t next_waiter_ = 0;
  std::map<uint64_t, Completion<>> waiters_;
};

struct ControlPlaneConnection {
  std::optional<BearerTokenService> channel;
  std::shared_ptr<const CloudAccessToken> token;
};

// The slot and the asynchronous mutex that guards it; created on first use.
struct ConnectionSlot {
  AsyncMutex mutex;
  ControlPlaneConnection value;
  // Published after each new channel is stored.
  ChannelPublications publications;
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
