#pragma once
// The directive: the control plane's answer for one client-to-server connection. Read once from
// its JSON text, then an immutable value that the proxy caches, copies and reads.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "directive/model_collect.hpp"
#include "directive/model_edge.hpp"
#include "directive/model_filters.hpp"
#include "types/uuid.hpp"

namespace kestro::directive {

enum class DirectiveAction : uint8_t { Forward };
enum class TlsCertificateVerificationMode : uint8_t { FullVerification, NoVerification };
enum class EventSeverity : uint8_t { Info, Warning, Error };

// "Info", "Warning", "Error" (the lower-case names are read, never written).
std::string_view display_name(EventSeverity severity) noexcept;

struct AgentProxyDirectiveServerWorkloadServiceEndpoint {
  std::optional<std::string> application_protocol;
  std::string transport_protocol;
  std::string host;
  uint16_t port = 0;
  bool tls = false;
  TlsCertificateVerificationMode tls_certificate_verification_mode =
      TlsCertificateVerificationMode::FullVerification;
  friend bool operator==(const AgentProxyDirectiveServerWorkloadServiceEndpoint&,
                         const AgentProxyDirectiveServerWorkloadServiceEndpoint&) = default;
};

// The server workload, JSON key `targetWorkload`.
struct AgentProxyDirectiveServerWorkload {
  std::optional<std::string> id;
  std::optional<std::string> name;
  std::optional<std::string> event_type_prefix;
  std::optional<AgentProxyDirectiveServerWorkloadServiceEndpoint> service_endpoint;
  DirectiveAction action = DirectiveAction::Forward;
  std::optional<AgentProxyDirectiveFilters> filters;
  std::optional<std::vector<CollectRequest>> collect;
  friend bool operator==(const AgentProxyDirectiveServerWorkload&,
                         const AgentProxyDirectiveServerWorkload&) = default;
};

struct ClientWorkload {
  std::optional<std::string> id;
  std::optional<std::string> name;
  bool tls = false;
  friend bool operator==(const ClientWorkload&, const ClientWorkload&) = default;
};

struct ErrorMessage {
  std::string message;
  EventSeverity severity = EventSeverity::Info;
  friend bool operator==(const ErrorMessage&, const ErrorMessage&) = default;
};

struct Agent {
  std::vector<CollectRequest> collect_requests;  // JSON key `collect`
  friend bool operator==(const Agent&, const Agent&) = default;
};

struct AgentProxyDirective {
  std::string version;
  std::string id;
  std::optional<std::string> resource_set_id;
  std::string issued_at;        // as received, not parsed
  std::string expiration_time;  // as received, not parsed
  std::optional<ClientWorkload> client_workload;
  AgentProxyDirectiveServerWorkload server_workload;
  std::optional<ErrorMessage> error;
  std::optional<Agent> agent;
  std::optional<std::vector<EdgeFunction>> edge_functions;
  std::optional<std::vector<types::Uuid>> authorization_chain;

  // The service endpoint's host, when the server workload has an endpoint.
  std::optional<std::string> target_host() const;
  // "{host}:{port}" with the host as received (an IPv6 address gets no brackets), when the
  // server workload has an endpoint.
  std::optional<std::string> target_address() const;
  // A copy of the HTTP inject record of the server workload's filters, for HTTP and Snowflake.
  std::optional<AgentProxyDirectiveFiltersInjectHTTP> http_inject_filters() const;

  friend bool operator==(const AgentProxyDirective&, const AgentProxyDirective&) = default;
};

}  // namespace kestro::directive
