#include "controlplane/transport/wire_messages.hpp"

#include "base/debug_record.hpp"

namespace kestro::controlplane {

Result<url::Url> service_endpoint_url(const AssignedServerWorkloadServiceEndpoint& endpoint) {
  const std::string_view scheme = endpoint.tls ? "https" : "http";
  std::string text;
  text.append(scheme)
      .append("://")
      .append(endpoint.host)
      .append(":")
      .append(std::to_string(endpoint.port));
  auto parsed = url::Url::parse(text);
  if (!parsed || !endpoint.http_path) return parsed;
  // The same URL with the new path: its serialised parts again, around the path.
  std::string with_path = parsed->scheme() + "://";
  if (!parsed->username().empty() || !parsed->password().empty()) {
    with_path += parsed->username();
    if (!parsed->password().empty()) with_path += ":" + parsed->password();
    with_path += "@";
  }
  with_path += parsed->host_text();
  if (parsed->port()) with_path += ":" + std::to_string(*parsed->port());
  const std::string& path = *endpoint.http_path;
  if (path.empty() || (path.front() != '/' && path.front() != '\\')) with_path += '/';
  for (char c : path) {
    if (c == '?') {
      with_path += "%3F";
    } else if (c == '#') {
      with_path += "%23";
    } else {
      with_path += c;
    }
  }
  if (parsed->query()) with_path += "?" + *parsed->query();
  if (parsed->fragment()) with_path += "#" + *parsed->fragment();
  return url::Url::parse(with_path);
}

namespace {

// Texts that may carry credentials, tokens or identity documents: shown by their length only.
struct Withheld {
  const std::string& text;
};
std::ostream& operator<<(std::ostream& os, Withheld w) {
  return os << "<redacted, " << w.text.size() << " bytes>";
}

}  // namespace

std::string_view command_type_name(CommandType type) noexcept {
  switch (type) {
    case CommandType::Unknown:
      return "UNKNOWN";
    case CommandType::GetConfiguration:
      return "GET_CONFIGURATION";
  }
  return {};
}

std::ostream& operator<<(std::ostream& os, CommandType type) {
  switch (type) {
    case CommandType::Unknown:
      return os << "Unknown";
    case CommandType::GetConfiguration:
      return os << "GetConfiguration";
  }
  return os << static_cast<int32_t>(type);
}

std::ostream& operator<<(std::ostream& os, const PolicyRequest& m) {
  return DebugRecord(os, "PolicyRequest")
      .field("client_request", m.client_request)
      .field("agent_assessment", Withheld{m.agent_assessment})
      .field("workload_assessment", Withheld{m.workload_assessment})
      .end();
}

std::ostream& operator<<(std::ostream& os, const PolicyResponse& m) {
  return DebugRecord(os, "PolicyResponse").field("policy", Withheld{m.policy}).end();
}

std::ostream& operator<<(std::ostream& os, const CommandRequest& m) {
  return DebugRecord(os, "CommandRequest")
      .field("agent_assessment", Withheld{m.agent_assessment})
      .end();
}

std::ostream& operator<<(std::ostream& os, const CommandResponse& m) {
  return DebugRecord(os, "CommandResponse").field("command", m.command).end();
}

std::ostream& operator<<(std::ostream& os, const ConfigurationRequest& m) {
  return DebugRecord(os, "ConfigurationRequest")
      .field("agent_assessment", Withheld{m.agent_assessment})
      .end();
}

std::ostream& operator<<(std::ostream& os, const ConfigurationResponse& m) {
  return DebugRecord(os, "ConfigurationResponse")
      .field("configuration", Withheld{m.configuration})
      .end();
}

std::ostream& operator<<(std::ostream& os, const CertificateRequest& m) {
  return DebugRecord(os, "CertificateRequest")
      .field("client_request", m.client_request)
      .field("agent_assessment", Withheld{m.agent_assessment})
      .field("workload_assessment", Withheld{m.workload_assessment})
      .field("certificate_signing_request", m.certificate_signing_request)
      .end();
}

std::ostream& operator<<(std::ostream& os, const CertificateResponse& m) {
  return DebugRecord(os, "CertificateResponse")
      .field("certificate_chain", m.certificate_chain)
      .end();
}

std::ostream& operator<<(std::ostream& os, const CredentialsRequest& m) {
  return DebugRecord(os, "CredentialsRequest")
      .field("client_request", m.client_request)
      .field("agent_assessment", Withheld{m.agent_assessment})
      .field("workload_assessment", Withheld{m.workload_assessment})
      .field("credentials_request", Withheld{m.credentials_request})
      .end();
}

std::ostream& operator<<(std::ostream& os, const CredentialsResponse& m) {
  return DebugRecord(os, "CredentialsResponse").field("credentials", Withheld{m.credentials}).end();
}

std::ostream& operator<<(std::ostream& os, const EventRequests& m) {
  return DebugRecord(os, "EventRequests").field("events", Withheld{m.events}).end();
}

std::ostream& operator<<(std::ostream& os, const EventResponse&) {
  return DebugRecord(os, "EventResponse").end();
}

std::ostream& operator<<(std::ostream& os, const AssignedServerWorkloadsRequestFilter& m) {
  return DebugRecord(os, "AssignedServerWorkloadsRequestFilter")
      .field("application_protocol", m.application_protocol)
      .end();
}

std::ostream& operator<<(std::ostream& os, const AssignedServerWorkloadsRequest& m) {
  return DebugRecord(os, "AssignedServerWorkloadsRequest")
      .field("agent_assessment", Withheld{m.agent_assessment})
      .field("workload_assessment", Withheld{m.workload_assessment})
      .field("filter", m.filter)
      .end();
}

std::ostream& operator<<(std::ostream& os, const AssignedServerWorkloadServiceEndpoint& m) {
  return DebugRecord(os, "AssignedServerWorkloadServiceEndpoint")
      .field("application_protocol", m.application_protocol)
      .field("tls", m.tls)
      .field("transport_protocol", m.transport_protocol)
      .field("host", m.host)
      .field("port", m.port)
      .field("http_path", m.http_path)
      .end();
}

std::ostream& operator<<(std::ostream& os, const AssignedServerWorkload& m) {
  return DebugRecord(os, "AssignedServerWorkload")
      .field("id", m.id)
      .field("name", m.name)
      .field("service_endpoint", m.service_endpoint)
      .end();
}

std::ostream& operator<<(std::ostream& os, const AssignedServerWorkloadsResponse& m) {
  return DebugRecord(os, "AssignedServerWorkloadsResponse").field("workloads", m.workloads).end();
}

std::ostream& operator<<(std::ostream& os, const EventRequest& m) {
  return DebugRecord(os, "EventRequest").field("event", Withheld{m.event}).end();
}

std::ostream& operator<<(std::ostream& os, const CredentialRequest& m) {
  return DebugRecord(os, "CredentialRequest")
      .field("client_request", m.client_request)
      .field("agent_assessment", Withheld{m.agent_assessment})
      .field("workload_assessment", Withheld{m.workload_assessment})
      .field("credential_name", m.credential_name)
      .end();
}

std::ostream& operator<<(std::ostream& os, const CredentialResponse& m) {
  return DebugRecord(os, "CredentialResponse").field("credential", Withheld{m.credential}).end();
}

std::ostream& operator<<(std::ostream& os, const AgentControllerRegistrationRequest& m) {
  return DebugRecord(os, "AgentControllerRegistrationRequest")
      .field("assessment", Withheld{m.assessment})
      .end();
}

std::ostream& operator<<(std::ostream& os, const AgentControllerRegistrationResponse& m) {
  return DebugRecord(os, "AgentControllerRegistrationResponse")
      .field("external_id", m.external_id)
      .end();
}

}  // namespace kestro::controlplane
