#pragma once
// The demo tenant: everything a developer machine talks to when it uses a tenant, on 127.0.0.1
// only, for the README's demo. It is test code, not part of the product.
//
//   - a CONNECT router (the fake upstream proxy with a route table): the daemons and tools reach
//     the tenant's host names through it (HTTPS_PROXY); every name outside the table is refused
//     and nothing is ever resolved;
//   - the control plane (the fake TLS gRPC server) for "<tenant>.ec.<stack>": GetPolicy answers
//     the directive of the request's target host from the directive file, GetCredentials the
//     named credentials, GetCertificate signs the proxy's CSRs with the tenant CA, and access
//     events are appended to a file;
//   - the OpenID provider (the OIDC stub) for "<tenant>.id.<stack>", with a CA of its own;
//   - the tenant's web endpoints for "<tenant>.api.<stack>" and the root-CA host: agent
//     registration and the tenant root CA download;
//   - three HTTPS echo upstreams ("bearer.<stack>", "query.<stack>", "fenced.<stack>") that log what they receive and
//     answer without echoing it, and TLS fronts that relay to plain loopback servers started
//     beside the tenant (the S3 stub, the git CGI host).
//
// Server certificates come from a "web" CA (the stand-in for the public PKI; `web_ca_file` is
// the bundle of it and the provider's CA, trusted through SSL_CERT_FILE); interception
// certificates from the tenant CA.
//
// The directive file:
//   {"tenant": "acme", "stack_domain": "demo.test",
//    "credentials": {"API_TOKEN": "...", ...},
//    "directives": {"bearer.demo.test": {<directive>}, ...},
//    "posture": {"bearer.demo.test": {"workload": {"/host/machineId": "..."},
//                                     "agent": {"/os/environment/CLIENT_WORKLOAD_ID": "..."}}}}
//
// Posture: the directive of a host with conditions is served (GetPolicy) and its credentials
// released (GetCredentials) only when the request's assessments satisfy every condition: the
// JSON pointer into the agent or workload assessment reaches a string equal to the given one; a
// segment "*" stands for every element of an array ("/host/networkInterfaces/*/ipv4Addresses/*"
// holds when any interface has that address). Otherwise the call is refused with
// PERMISSION_DENIED. Every assessment a call carries (GetPolicy, GetCredentials, the command
// stream) is written to the tenant log with its identity tokens and signed STS header values
// replaced by "<redacted>".

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "json/value.hpp"

namespace kestro::testing {

struct PostureCondition {
  bool workload = false;  // which assessment: the workload's, else the agent's
  std::string pointer;
  std::string equals;
};

struct DemoDirectives {
  std::string tenant;
  std::string stack_domain;
  std::map<std::string, std::string> credentials;  // name (without "$") -> value
  std::map<std::string, std::string> directives;   // target host -> compact directive JSON
  std::map<std::string, std::vector<PostureCondition>> posture;  // target host -> conditions
};

// Reads the directive file's text; errors name the member at fault.
Result<DemoDirectives> parse_demo_directives(std::string_view text);

// The GetPolicy answer for a directive request's JSON text: the directive of its target host,
// or none.
std::optional<std::string> directive_for_request(const DemoDirectives& directives,
                                                 std::string_view client_request);

// The `credentials` text answering a credentials request's JSON text: every requested name with
// its value, in the order asked; an unknown name is an error naming it.
Result<std::string> credentials_for_request(const DemoDirectives& directives,
                                            std::string_view credentials_request);

// The target host of a directive request's JSON text.
std::optional<std::string> target_host_of(std::string_view client_request);

// Why the assessments do not satisfy the posture of `host` ("workload /host/machineId is not
// \"...\""), or none when they do (or the host has no conditions).
std::optional<std::string> posture_failure(const DemoDirectives& directives, std::string_view host,
                                           std::string_view agent_assessment,
                                           std::string_view workload_assessment);

// An assessment's JSON text with every "identityToken" and every value of the signed STS
// request's headers replaced by "<redacted>", the members in byte order of their keys; a
// command-stream text ({"agent_assessment": "<text>"}) is unwrapped first. Text that is no JSON
// is shown as "<unreadable>".
std::string redacted_assessment(std::string_view text);

struct DemoTenantOptions {
  DemoDirectives directives;
  std::filesystem::path state_dir;  // certificates, logs and the state file go here
  // Host name -> port of a plain-HTTP server on 127.0.0.1 that the tenant fronts with TLS.
  std::map<std::string, uint16_t> fronts;
};

class DemoTenant {
 public:
  explicit DemoTenant(DemoTenantOptions options);
  ~DemoTenant();
  DemoTenant(const DemoTenant&) = delete;
  DemoTenant& operator=(const DemoTenant&) = delete;

  uint16_t router_port() const;
  // The routing table: "host:port" -> loopback port.
  const std::map<std::string, uint16_t>& routes() const;
  // "state.env" in the state directory: shell assignments of the ports and files.
  std::filesystem::path state_file() const;
  std::filesystem::path web_ca_file() const;
  std::filesystem::path tenant_ca_file() const;
  // One line per request an echo upstream received.
  std::filesystem::path upstream_log() const;
  std::filesystem::path events_log() const;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace kestro::testing
