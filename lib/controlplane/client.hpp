#pragma once
// What the rest of the program asks of the control plane: directives, certificates, credentials,
// assigned server workloads, event reports, the command stream and the tenancy. The proxy and
// the credential resolution hold a shared `ControlPlaneClient`; tests give them an in-process
// fake. `DefaultControlPlaneClient` (client_default.hpp) makes each operation one call of
// `TavelCommanding` on the channel stored at that moment.

#include <cstdint>
#include <memory>
#include <optional>
#include <ostream>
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
#include "controlplane/wire_messages.hpp"

namespace kestro::controlplane {

// The kinds of client failure, each with its exact display text.
enum class ControlPlaneClientErrorCode : uint8_t {
  BrokenChannel,  // "No GetCommands prompt received from server. Assuming channel is broken."
  NoControlPlaneClientAvailable,  // "No control plane client." / "No control plane client. {context}"
  EmptyCredentialsList,           // "The list of requested credentials cannot be empty."
  UnexpectedNumberOfCredentials,  // "Either no Access Policy ... Requested {} credentials but received {}."
  GrpcTtlHeaderMissing,           // "TTL missing from gRPC header of credentials response."
  PayloadParseFailure,            // "Failed to parse JSON: {}"
  GrpcStatusError,                // "Kestro: Internal error occurred. gRPC status {}."
};
constexpr std::string_view error_domain(ControlPlaneClientErrorCode) {
  return "control_plane_client";
}

class ControlPlaneClientError {
 public:
  using Kind = ControlPlaneClientErrorCode;

  static ControlPlaneClientError broken_channel() {
    return ControlPlaneClientError(Kind::BrokenChannel);
  }
  static ControlPlaneClientError no_client(std::optional<std::string> context = std::nullopt) {
    ControlPlaneClientError e(Kind::NoControlPlaneClientAvailable);
    e.text_ = std::move(context);
    return e;
  }
  static ControlPlaneClientError empty_credentials_list() {
    return ControlPlaneClientError(Kind::EmptyCredentialsList);
  }
  static ControlPlaneClientError unexpected_number_of_credentials(uint64_t requested,
                                                                  uint64_t returned) {
    ControlPlaneClientError e(Kind::UnexpectedNumberOfCredentials);
    e.num_requested_ = requested;
    e.num_returned_ = returned;
    return e;
  }
  static ControlPlaneClientError ttl_header_missing() {
    return ControlPlaneClientError(Kind::GrpcTtlHeaderMissing);
  }
  static ControlPlaneClientError payload_parse_failure(std::string reader_message) {
    ControlPlaneClientError e(Kind::PayloadParseFailure);
    e.text_ = std::move(reader_message);
    return e;
  }
  static ControlPlaneClientError grpc_status(std::string status_text) {
    ControlPlaneClientError e(Kind::GrpcStatusError);
    e.text_ = std::move(status_text);
    return e;
  }

  Kind kind() const noexcept { return kind_; }
  // The context of NoControlPlaneClientAvailable, the reader's message, or the status text.
  const std::optional<std::string>& text() const noexcept { return text_; }
  uint64_t num_requested() const noexcept { return num_requested_; }
  uint64_t num_returned() const noexcept { return num_returned_; }

  // The display text, word for word.
  std::string message() const;
  // The structural rendering: `NoControlPlaneClientAvailable(Some("..."))`,
  // `UnexpectedNumberOfCredentials { num_requested: 2, num_returned: 1 }`, ...
  std::string debug_string() const;
  // As a program error (domain "control_plane_client", code the kind) with the display text.
  Error to_error() const;

  friend bool operator==(const ControlPlaneClientError&, const ControlPlaneClientError&) = default;

 private:
  explicit ControlPlaneClientError(Kind kind) : kind_(kind) {}
  Kind kind_;
  std::optional<std::string> text_;
  uint64_t num_requested_ = 0;
  uint64_t num_returned_ = 0;
};

std::ostream& operator<<(std::ostream& os, const ControlPlaneClientError& e);

// Adds an operation's context to NoControlPlaneClientAvailable (before an existing one, one
// space between); every other kind is returned unchanged.
ControlPlaneClientError add_context(ControlPlaneClientError error, std::string_view context);

template <class T>
using ClientResult = std::expected<T, ControlPlaneClientError>;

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
  virtual boost::asio::awaitable<ClientResult<void>> get_commands(std::string request,
                                                                  uint64_t silence_limit_secs) = 0;
  virtual boost::asio::awaitable<ClientResult<CredentialsAnswer>> get_credentials(
      std::string client_request, std::string workload_assessment, std::string agent_assessment,
      std::string_view directive_id, std::vector<std::string> names,
      std::span<const directive::CollectResponse> collected) = 0;
  // The certificate chain text exactly as sent.
  virtual boost::asio::awaitable<ClientResult<std::string>> get_certificate(
      std::string client_request, std::string workload_assessment, std::string agent_assessment,
      std::string csr) = 0;
  virtual boost::asio::awaitable<ClientResult<DirectiveAnswer>> get_directive(
      std::string client_request, std::string workload_assessment,
      std::string agent_assessment) = 0;
  virtual boost::asio::awaitable<ClientResult<void>> report_events(std::string events) = 0;
  virtual boost::asio::awaitable<ClientResult<AssignedServerWorkloadsAnswer>>
  get_assigned_server_workloads(std::string workload_assessment, std::string agent_assessment,
                                std::optional<std::string> application_protocol) = 0;
  // Absent before the first connection or without an access token.
  virtual boost::asio::awaitable<Result<std::shared_ptr<const types::Tenancy>>> tenancy() = 0;
};

}  // namespace kestro::controlplane
