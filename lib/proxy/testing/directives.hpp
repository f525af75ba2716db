#pragma once
// Directives for the proxy's tests, read by the real directive reader.

#include <optional>
#include <stdexcept>
#include <string>

#include <fmt/format.h>

#include "directive/reader.hpp"

namespace kestro::proxy::testing {

struct DirectiveSpec {
  std::string id = "dir-1";
  std::optional<std::string> client_workload = R"({"id":"cw-1","name":"client","tls":true})";
  std::optional<std::string> host = "localhost";  // service endpoint; none without a host
  uint16_t port = 443;
  bool endpoint_tls = true;
  std::optional<std::string> application_protocol = "http";
  std::string extra_target{};  // more members of targetWorkload, each with a leading comma
  std::string extra{};         // more members of the directive, each with a leading comma
};

inline std::string directive_json(const DirectiveSpec& spec) {
  std::string endpoint;
  if (spec.host) {
    endpoint = fmt::format(
        R"(,"serviceEndpoint":{{{}"transportProtocol":"TCP","host":"{}","port":{},"tls":{}}})",
        spec.application_protocol
            ? fmt::format(R"("applicationProtocol":"{}",)", *spec.application_protocol)
            : std::string(),
        *spec.host, spec.port, spec.endpoint_tls ? "true" : "false");
  }
  return fmt::format(
      R"({{"version":"1.0.0","id":"{}","resourceSetId":"rs-1","issuedAt":"i","expirationTime":"e"{}
          ,"targetWorkload":{{"id":"sw-1","name":"server","action":"forward"{}{}}}{}}})",
      spec.id,
      spec.client_workload ? ",\"clientWorkload\":" + *spec.client_workload : std::string(),
      endpoint, spec.extra_target, spec.extra);
}

inline directive::AgentProxyDirective make_directive(const DirectiveSpec& spec = {}) {
  auto parsed = directive::parse_directive_json(directive_json(spec));
  if (!parsed) throw std::runtime_error("test directive does not parse: " + directive_json(spec));
  return std::move(*parsed);
}

}  // namespace kestro::proxy::testing
