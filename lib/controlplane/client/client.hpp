#pragma once
// What the rest of the program asks of the control plane: directives, certificates, credentials,
// assigned server workloads, event reports, the command stream and the tenancy. The proxy and
// the credential resolution hold a shared `ControlPlaneClient`; tests give them an in-process
// fake. `DefaultControlPlaneClient` (client_default.hpp) makes each operation one call of
// `TavelCommanding` on the channel stored at that moment.

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/duration.hpp"
#include "base/error.hpp"
#include "directive/csr.hpp"
#include "directive/model.hpp"
#include "types/tenancy.hpp"
#include "types/uuid.hpp"
#include "controlplane/transport/wire_messages.hpp"

namespace kestro::controlplane {

// The kinds of client failure, each with its exact display text.
enum class ControlPlaneClientErrorCode : uint8_t {
  BrokenChannel,  // "No GetCommands prompt received from server. Assuming channel is broken."
  NoControlPlaneClientAvailable,  // "No control plane client." / "No control plane client. {context}"
  EmptyCredentialsList,           // "The list of requested credentials cannot be empty."
  UnexpectedNumberOfCredentials,  // "Either no Access Policy ... Requested {} credentials but received {}."
  GrpcTtlHeaderMissing,           // "TTL missing from gRPC header of credentials response."
  PayloadParseFailure,            // "Failed to parse JSON: {}"; cause: the reader's error
  GrpcStatusError,                // "Kestro: Internal error occurred. gRPC status {}."
};
constexpr std::string_view error_domain(ControlPlaneClientErrorCode) {
  return "control_plane_client";
}

// The client's errors: `Error`s of the domain "control_plane_client", each with its display text
// word for word. Callers tell them apart with `error.is(ControlPlaneClientError::Kind::...)`.
struct ControlPlaneClientError {
  using Kind = ControlPlaneClientErrorCode;

  static Error broken_channel();
  static Error no_client(std::optional<std::string_view> context = std::nullopt);
  static Error empty_credentials_list();
  static Error unexpected_number_of_credentials(uint64_t requested, uint64_t returned);
  static Error ttl_header_missing();
  // The reader's message after "Failed to parse JSON: "; the reader's error is the cause.
  static Error payload_parse_failure(Error reader);
  static Error payload_parse_failure(std::string reader_message);
  // A call's status (grpc_status.hpp) shown after "gRPC status ". The status is not kept as a
  // cause: the message already shows it, and an error chain would show it twice.
  static Error grpc_status(const Error& status);
  static Error grpc_status(std::string status_text);
};

// Adds an operation's context to NoControlPlaneClientAvailable (before an existing one, one
// space between); every other error is returned unchanged.
Error add_context(Error error, std::string_view context);

// One credential as `get_credentials` hands it back. `marker` is always 0 as the operation
// makes it; credential resolution gives it its meaning.
struct ReceivedCredential {
  std::string name;
  std::optional<std::string> value;  // a secret
  uint8_t marker = 0;
  friend bool operator==(const ReceivedCredential&, const ReceivedCredential&) = default;
};

// The answer of `get_credentials`: the credentials in the control plane's order, the
// authorization chain behind them (kept for the access events), and the time-to-live.
struct CredentialsAnswer {
  std::vector<ReceivedCredential> credentials;
  std::optional<std::vector<types::Uuid>> authorization_chain;
  uint32_t ttl_secs = 0;
};

struct DirectiveAnswer {
  directive::AgentProxyDirective directive;
  std::optional<uint32_t> ttl_secs;  // absent when the control plane sent none
};

struct AssignedServerWorkloadsAnswer {
  std::vector<AssignedServerWorkload> workloads;  // in the order of the response
  Duration ttl;                                   // 60 s when the control plane sent none
};

// The seven operations. Every one may run concurrently with any other on the same object.
// Assessments are JSON texts; the client request is the JSON text of the directive request.
class ControlPlaneClient {
 public:
  virtual ~ControlPlaneClient() = default;

  // Follows the command stream until it breaks or stays silent for `silence_limit_secs`.
  virtual boost::asio::awaitable<Result<void>> get_commands(std::string request,
                                                            uint64_t silence_limit_secs) = 0;
  virtual boost::asio::awaitable<Result<CredentialsAnswer>> get_credentials(
      std::string client_request, std::string workload_assessment, std::string agent_assessment,
      std::string_view directive_id, std::vector<std::string> names,
      std::span<const directive::CollectResponse> collected) = 0;
  // The certificate chain text exactly as sent.
  virtual boost::asio::awaitable<Result<std::string>> get_certificate(
      std::string client_request, std::string workload_assessment, std::string agent_assessment,
      std::string csr) = 0;
  virtual boost::asio::awaitable<Result<DirectiveAnswer>> get_directive(
      std::string client_request, std::string workload_assessment,
      std::string agent_assessment) = 0;
  virtual boost::asio::awaitable<Result<void>> report_events(std::string events) = 0;
  virtual boost::asio::awaitable<Result<AssignedServerWorkloadsAnswer>>
  get_assigned_server_workloads(std::string workload_assessment, std::string agent_assessment,
                                std::optional<std::string> application_protocol) = 0;
  // Absent before the first connection or without an access token.
  virtual boost::asio::awaitable<Result<std::shared_ptr<const types::Tenancy>>> tenancy() = 0;
};

}  // namespace kestro::controlplane
