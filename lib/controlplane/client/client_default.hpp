#pragma once
// `DefaultControlPlaneClient`: each operation is one call of `TavelCommanding`, made on a fresh
// `TavelCommanderClient` over the authenticated channel stored at that moment, either in the
// client's own connection holder (a scoped command queue's) or, without one, in the process-wide
// slot that the global command queue's connect loop fills (connection_slot.hpp).
//
// Unary calls carry a deadline of 30 s, counted from the start of the operation: a call that
// finds the connection down waits, within that deadline, for the channel's one reconnection
// attempt or for a new channel stored in its place (it then moves to that one), and the call goes
// out with what is left of it. Calls are made once; a failure is one of the client's errors
// (`ControlPlaneClientError`), a failed call's status its cause. Log targets
// "kestro_controlplane::commands" (the calls) and
// "kestro_controlplane::control_plane_client" (no channel stored). Payloads that may carry
// secrets (policies, credentials, assessments) appear in debug lines only by their length.

#include <memory>
#include <optional>

#include <boost/asio/awaitable.hpp>

#include "base/async_mutex.hpp"
#include "base/clock.hpp"
#include "controlplane/transport/bearer_token.hpp"
#include "controlplane/client/client.hpp"
#include "controlplane/transport/connection_slot.hpp"
#include "controlplane/transport/grpc_status.hpp"
#include "controlplane/transport/service.hpp"

namespace kestro::controlplane {

// A command queue's own connection: the lock and the authenticated channel it guards.
struct ConnectionHolder {
  AsyncMutex mutex;
  std::optional<BearerTokenService> channel;
  // Published after each new channel is stored.
  ChannelPublications publications;
};
using SharedConnectionHolder = std::shared_ptr<ConnectionHolder>;

// The `cache-control` entry's "max-age=" number (the first entry of that name): absent when the
// entry is missing, holds a byte other than tab or visible ASCII, has no "max-age=", or the text
// after its first "max-age=" up to the next comma is not "+"? digits fitting 32 bits.
std::optional<uint32_t> ttl_from_cache_control(const Metadata& metadata);

class DefaultControlPlaneClient final : public ControlPlaneClient {
 public:
  // Without a holder the client uses the process-wide slot. `clocks` time the command stream's
  // silence limit.
  explicit DefaultControlPlaneClient(SharedConnectionHolder holder = nullptr,
                                     std::shared_ptr<const Clocks> clocks = system_clocks());

  // The daemon's client: no holder of its own, the system clocks.
  static std::shared_ptr<ControlPlaneClient> create();

  // A new client over the stored channel; `NoControlPlaneClientAvailable` (no context) when
  // none is stored. The lock is held for the copy only.
  boost::asio::awaitable<Result<std::unique_ptr<TavelCommanding>>> connected_client() const;

  boost::asio::awaitable<Result<void>> get_commands(std::string request,
                                                    uint64_t silence_limit_secs) override;
  boost::asio::awaitable<Result<CredentialsAnswer>> get_credentials(
      std::string client_request, std::string workload_assessment, std::string agent_assessment,
      std::string_view directive_id, std::vector<std::string> names,
      std::span<const directive::CollectResponse> collected) override;
  boost::asio::awaitable<Result<std::string>> get_certificate(std::string client_request,
                                                              std::string workload_assessment,
                                                              std::string agent_assessment,
                                                              std::string csr) override;
  boost::asio::awaitable<Result<DirectiveAnswer>> get_directive(
      std::string client_request, std::string workload_assessment,
      std::string agent_assessment) override;
  boost::asio::awaitable<Result<void>> report_events(std::string events) override;
  boost::asio::awaitable<Result<AssignedServerWorkloadsAnswer>> get_assigned_server_workloads(
      std::string workload_assessment, std::string agent_assessment,
      std::optional<std::string> application_protocol) override;
  boost::asio::awaitable<Result<std::shared_ptr<const types::Tenancy>>> tenancy() override;

 private:
  // The stored channel service, copied under the lock.
  boost::asio::awaitable<std::optional<BearerTokenService>> stored_channel() const;
  ChannelPublications& publications() const;
  // A client over a connected channel for a unary call whose deadline is `deadline`: the stored
  // channel when it is up; otherwise the outcome of its reconnection or the next channel stored,
  // whichever comes first, within the deadline. A channel that could not reconnect gives the
  // status UNKNOWN "Service was not ready: {}", a deadline that passes DEADLINE_EXCEEDED.
  struct UnaryClient;
  boost::asio::awaitable<Result<UnaryClient>> client_within(std::string_view context,
                                                            MonotonicTime deadline) const;
  // `connected_client`, and on failure the context added and the WARN line written.
  boost::asio::awaitable<Result<std::unique_ptr<TavelCommanding>>> client_for(
      std::string_view context) const;

  SharedConnectionHolder holder_;
  std::shared_ptr<const Clocks> clocks_;
};

}  // namespace kestro::controlplane
