#include "proxy/access_event.hpp"

#include "http/headers.hpp"
#include "proxy/host.hpp"

namespace kestro::proxy {

namespace {

std::string_view protocol_name(const ProxiedConnection& info) { return name(info.protocol); }

std::string_view direction_text(EventDirection d) {
  switch (d) {
    case EventDirection::Request: return "request";
    case EventDirection::Response: return "response";
    case EventDirection::None: return "";
  }
  return "";
}

controlplane::EventOutcomeResult outcome_result(EventOutcome o) {
  switch (o) {
    case EventOutcome::Passthrough: return controlplane::EventOutcomeResult::Passthrough;
    case EventOutcome::Modified: return controlplane::EventOutcomeResult::Modified;
    case EventOutcome::Error: return controlplane::EventOutcomeResult::Error;
  }
  return controlplane::EventOutcomeResult::Passthrough;
}

bool is_event_ascii(std::string_view value) {
  for (unsigned char c : value) {
    if (c != '\t' && (c < 0x20 || c > 0x7E)) return false;
  }
  return true;
}

bool is_set_cookie(std::string_view name) {
  return http::equals_ignore_ascii_case(name, "set-cookie");
}

json::JsonValue header_entry(std::string_view name, std::string_view value) {
  return json::JsonObject{{std::string(name), json::JsonValue(value)}};
}

// {"application":{P: inner}}, the MCP part merged into inner on MCP connections.
json::JsonValue wrap_application(const ExchangeContext& context, json::JsonObject inner) {
  const std::string_view p = protocol_name(*context.connection_info);
  if (p == "mcp" && context.mcp) {
    for (auto& [k, v] : context.mcp->to_json()) inner.insert_or_assign(k, std::move(v));
  }
  json::JsonObject by_protocol;
  by_protocol.emplace(std::string(p), std::move(inner));
  return json::JsonObject{{"application", json::JsonValue(std::move(by_protocol))}};
}

}  // namespace

AccessEventFacts event_facts(const ExchangeContext& context) {
  AccessEventFacts f;
  f.directive = context.directive ? &*context.directive : nullptr;
  f.reason = &context.reason;
  f.reason_override = &context.reason_override;
  f.credential_ids = &context.credential_ids;
  f.outcome = context.outcome;
  f.server_address = context.server_workload_addr;
  f.connection = &context.connection;
  f.connection_info = context.connection_info.get();
  return f;
}

std::string_view version_text(http::Version version) noexcept {
  return version == http::Version::Http10 ? "HTTP/1.0" : "HTTP/1.1";
}

controlplane::AccessEvent build_access_event(const AccessEventFacts& facts, const Clocks& clocks,
                                             std::optional<std::string> timestamp,
                                             EventDirection direction, EventSeverity severity,
                                             std::vector<json::JsonValue> application,
                                             std::optional<std::string> identified_protocol) {
  const directive::AgentProxyDirective* d = facts.directive;
  const ProxiedConnection& info = *facts.connection_info;
  controlplane::AccessEvent e;
  e.timestamp = timestamp ? std::move(*timestamp) : controlplane::rfc3339_timestamp_now(clocks);

  if (facts.reason && facts.reason->has_value()) {
    e.outcome_reason = **facts.reason;
  } else if (d && d->error) {
    e.outcome_reason = d->error->message;
  } else if (facts.reason_override && facts.reason_override->has_value()) {
    e.outcome_reason = **facts.reason_override;
  }

  std::string prefix = d && d->server_workload.event_type_prefix
                           ? *d->server_workload.event_type_prefix
                           : std::string(protocol_name(info));
  e.event_type = prefix + "." + std::string(direction_text(direction));
  e.connection_id = info.connection_id.text();
  e.event_id = controlplane::new_uuid_string();
  if (d) {
    e.policy_id = d->id;
    e.resource_set_id = d->resource_set_id;
  }
  e.client_workload = controlplane::event_client_workload(d);
  e.server_workload = controlplane::event_server_workload(d);
  if (facts.connection) {
    e.server_host = facts.connection->server_host;
    if (facts.connection->correlation_id) {
      e.correlation_id = types::Uuid{*facts.connection->correlation_id};
    }
  }
  if (facts.credential_ids && facts.credential_ids->has_value()) {
    e.authorization_chain = **facts.credential_ids;
  } else if (d && d->authorization_chain) {
    e.authorization_chain = d->authorization_chain;
  }
  e.client_address = info.client_address;
  e.proxy_port = info.proxy_port;
  e.server_address = facts.server_address;
  e.severity = severity;
  e.outcome_result = outcome_result(facts.outcome);
  e.identified_protocol = std::move(identified_protocol);
  e.contexts = std::move(application);
  return e;
}

json::JsonValue request_application(const ExchangeContext& context) {
  json::JsonArray headers;
  headers.reserve(context.request_headers.size());
  for (const auto& [name, value] : context.request_headers) {
    headers.push_back(header_entry(name, value));
  }
  json::JsonObject inner;
  inner.emplace("headers", std::move(headers));
  inner.emplace("httpMethod", context.http_method);
  inner.emplace("httpVersion", context.http_version);
  inner.emplace("uri", context.request_uri.to_string());
  return wrap_application(context, std::move(inner));
}

json::JsonValue response_application(const ExchangeContext& context,
                                     const http::ResponseHead& response) {
  json::JsonArray headers;
  headers.reserve(response.headers.size());
  for (const http::HeaderEntry& h : response.headers.entries()) {
    std::string_view value = h.value;
    if (is_set_cookie(h.name)) {
      value = kRedacted;
    } else if (!is_event_ascii(value)) {
      value = "invalid ASCII";
    }
    headers.push_back(header_entry(h.name, value));
  }
  json::JsonObject inner;
  inner.emplace("headers", std::move(headers));
  inner.emplace("httpResponseCode", uint64_t{response.status});
  inner.emplace("httpVersion", std::string(version_text(response.version)));
  return wrap_application(context, std::move(inner));
}

}  // namespace kestro::proxy
