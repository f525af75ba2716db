#pragma once
// The messages of the control plane's gRPC service `kestro.TavelCommander` as plain owned
// records (proto/kestro.proto is their schema). Strings are UTF-8 texts, explicit-presence fields
// are optionals, repeated fields lists. `reset` gives a message its defaults; `operator<<` is the
// diagnostic rendering for debug logs, `Name { field: value, ... }` in declaration order, with
// every field that may carry a credential or an identity document shown only by its length.

#include <cstdint>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "url/url.hpp"

namespace kestro::controlplane {

// Open enumeration: any 32-bit value received is kept as it is.
enum class CommandType : int32_t { Unknown = 0, GetConfiguration = 1 };

// "UNKNOWN", "GET_CONFIGURATION", or empty for a value without a name.
std::string_view command_type_name(CommandType type) noexcept;

struct PolicyRequest {
  std::string client_request;
  std::string agent_assessment;
  std::string workload_assessment;
  friend bool operator==(const PolicyRequest&, const PolicyRequest&) = default;
};

struct PolicyResponse {
  std::string policy;
  friend bool operator==(const PolicyResponse&, const PolicyResponse&) = default;
};

struct CommandRequest {
  std::string agent_assessment;
  friend bool operator==(const CommandRequest&, const CommandRequest&) = default;
};

struct CommandResponse {
  CommandType command = CommandType::Unknown;
  friend bool operator==(const CommandResponse&, const CommandResponse&) = default;
};

struct ConfigurationRequest {
  std::string agent_assessment;
  friend bool operator==(const ConfigurationRequest&, const ConfigurationRequest&) = default;
};

struct ConfigurationResponse {
  std::string configuration;
  friend bool operator==(const ConfigurationResponse&, const ConfigurationResponse&) = default;
};

struct CertificateRequest {
  std::string client_request;
  std::string agent_assessment;
  std::string workload_assessment;
  std::string certificate_signing_request;
  friend bool operator==(const CertificateRequest&, const CertificateRequest&) = default;
};

struct CertificateResponse {
  std::string certificate_chain;
  friend bool operator==(const CertificateResponse&, const CertificateResponse&) = default;
};

struct CredentialsRequest {
  std::string client_request;
  std::string agent_assessment;
  std::string workload_assessment;
  std::string credentials_request;
  friend bool operator==(const CredentialsRequest&, const CredentialsRequest&) = default;
};

struct CredentialsResponse {
  std::string credentials;
  friend bool operator==(const CredentialsResponse&, const CredentialsResponse&) = default;
};

struct EventRequests {
  std::string events;
  friend bool operator==(const EventRequests&, const EventRequests&) = default;
};

struct EventResponse {
  friend bool operator==(const EventResponse&, const EventResponse&) = default;
};

struct AssignedServerWorkloadsRequestFilter {
  std::optional<std::string> application_protocol;
  friend bool operator==(const AssignedServerWorkloadsRequestFilter&,
                         const AssignedServerWorkloadsRequestFilter&) = default;
};

struct AssignedServerWorkloadsRequest {
  std::string agent_assessment;
  std::string workload_assessment;
  std::optional<AssignedServerWorkloadsRequestFilter> filter;  // tag 4; tag 3 is not used
  friend bool operator==(const AssignedServerWorkloadsRequest&,
                         const AssignedServerWorkloadsRequest&) = default;
};

struct AssignedServerWorkloadServiceEndpoint {
  std::string application_protocol;
  bool tls = false;
  std::string transport_protocol;
  std::string host;
  uint32_t port = 0;
  std::optional<std::string> http_path;
  friend bool operator==(const AssignedServerWorkloadServiceEndpoint&,
                         const AssignedServerWorkloadServiceEndpoint&) = default;
};

// Where an endpoint is reached: "https" when `tls` (else "http"), "://", `host`, ":" and
// `port`, parsed as a URL (the parser's error when it does not parse); `http_path`, when present,
// then becomes the URL's path as the URL Standard's pathname setter makes it (a "/" in front
// when it has none, "?" and "#" percent-encoded).
Result<url::Url> service_endpoint_url(const AssignedServerWorkloadServiceEndpoint& endpoint);

struct AssignedServerWorkload {
  std::string id;
  std::string name;
  std::optional<AssignedServerWorkloadServiceEndpoint> service_endpoint;
  friend bool operator==(const AssignedServerWorkload&, const AssignedServerWorkload&) = default;
};

struct AssignedServerWorkloadsResponse {
  std::vector<AssignedServerWorkload> workloads;
  friend bool operator==(const AssignedServerWorkloadsResponse&,
                         const AssignedServerWorkloadsResponse&) = default;
};

// Declared by the service, carried by no method.
struct EventRequest {
  std::string event;
  friend bool operator==(const EventRequest&, const EventRequest&) = default;
};
struct CredentialRequest {
  std::string client_request;
  std::string agent_assessment;
  std::string workload_assessment;
  std::string credential_name;
  friend bool operator==(const CredentialRequest&, const CredentialRequest&) = default;
};
struct CredentialResponse {
  std::string credential;
  friend bool operator==(const CredentialResponse&, const CredentialResponse&) = default;
};
struct AgentControllerRegistrationRequest {
  std::string assessment;
  friend bool operator==(const AgentControllerRegistrationRequest&,
                         const AgentControllerRegistrationRequest&) = default;
};
struct AgentControllerRegistrationResponse {
  std::string external_id;
  friend bool operator==(const AgentControllerRegistrationResponse&,
                         const AgentControllerRegistrationResponse&) = default;
};

// Gives a message its default values.
template <class Message>
void reset(Message& message) {
  message = Message{};
}

std::ostream& operator<<(std::ostream& os, CommandType type);
std::ostream& operator<<(std::ostream& os, const PolicyRequest& m);
std::ostream& operator<<(std::ostream& os, const PolicyResponse& m);
std::ostream& operator<<(std::ostream& os, const CommandRequest& m);
std::ostream& operator<<(std::ostream& os, const CommandResponse& m);
std::ostream& operator<<(std::ostream& os, const ConfigurationRequest& m);
std::ostream& operator<<(std::ostream& os, const ConfigurationResponse& m);
std::ostream& operator<<(std::ostream& os, const CertificateRequest& m);
std::ostream& operator<<(std::ostream& os, const CertificateResponse& m);
std::ostream& operator<<(std::ostream& os, const CredentialsRequest& m);
std::ostream& operator<<(std::ostream& os, const CredentialsResponse& m);
std::ostream& operator<<(std::ostream& os, const EventRequests& m);
std::ostream& operator<<(std::ostream& os, const EventResponse& m);
std::ostream& operator<<(std::ostream& os, const AssignedServerWorkloadsRequestFilter& m);
std::ostream& operator<<(std::ostream& os, const AssignedServerWorkloadsRequest& m);
std::ostream& operator<<(std::ostream& os, const AssignedServerWorkloadServiceEndpoint& m);
std::ostream& operator<<(std::ostream& os, const AssignedServerWorkload& m);
std::ostream& operator<<(std::ostream& os, const AssignedServerWorkloadsResponse& m);
std::ostream& operator<<(std::ostream& os, const EventRequest& m);
std::ostream& operator<<(std::ostream& os, const CredentialRequest& m);
std::ostream& operator<<(std::ostream& os, const CredentialResponse& m);
std::ostream& operator<<(std::ostream& os, const AgentControllerRegistrationRequest& m);
std::ostream& operator<<(std::ostream& os, const AgentControllerRegistrationResponse& m);

}  // namespace kestro::controlplane
