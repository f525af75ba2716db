#include "proxy/events/access_event.hpp"

#include <charconv>
#include <span>

#include "base/ascii.hpp"
#include "http/headers.hpp"
#include "json/writer.hpp"
#include "proxy/exchange/host.hpp"

namespace kestro::proxy {

namespace {

std::string_view protocol_name(const ProxiedConnection& info) { return name(info.protocol); }

std::string_view direction_text(EventDirection d) {
  switch (d) {
    case EventDirection::Request:
      return "request";
    case EventDirection::Response:
      return "response";
    case EventDirection::None:
      return "";
  }
  return "";
}

controlplane::EventOutcomeResult outcome_result(EventOutcome o) {
  switch (o) {
    case EventOutcome::Passthrough:
      return controlplane::EventOutcomeResult::Passthrough;
    case EventOutcome::Modified:
      return controlplane::EventOutcomeResult::Modified;
    case EventOutcome::Error:
      return controlplane::EventOutcomeResult::Error;
  }
  return controlplane::EventOutcomeResult::Passthrough;
}

bool is_set_cookie(std::string_view name) { return ascii::iequals(name, "set-cookie"); }

// {"name":"value"}, one entry of an application object's header list.
void append_header_entry(std::string& out, std::string_view name, std::string_view value) {
  out.push_back('{');
  json::append_json_string(out, name);
  out.push_back(':');
  json::append_json_string(out, value);
  out.push_back('}');
}

void append_number(std::string& out, uint64_t value) {
  char digits[20];
  auto end = std::to_chars(digits, digits + sizeof digits, value).ptr;
  out.append(digits, end);
}

// {P: inner}: the value of the "application" member. `fields` are inner's own members in key
// order; on MCP connections the MCP part's members join them, replacing any of the same key.
void append_application(std::string& out, const ExchangeContext& context,
                        std::span<const controlplane::WrittenMember> fields) {
  const std::string_view p = protocol_name(*context.connection_info);
  out.push_back('{');
  json::append_json_string(out, p);
  out.push_back(':');
  if (p == "mcp" && context.event.mcp) {
    const json::JsonObject mcp = context.event.mcp->to_json();
    controlplane::append_merged_object(out, fields, controlplane::json_members(mcp));
  } else {
    controlplane::append_merged_object(out, fields, {});
  }
  out.push_back('}');
}

void append_request_application(std::string& out, const ExchangeContext& context) {
  auto headers = [&context](std::string& o) {
    o.push_back('[');
    bool first = true;
    for (const auto& [name, value] : context.request.headers) {
      if (!first) o.push_back(',');
      first = false;
      append_header_entry(o, name, value);
    }
    o.push_back(']');
  };
  auto method = [&context](std::string& o) { json::append_json_string(o, context.request.method); };
  auto version = [&context](std::string& o) {
    json::append_json_string(o, context.request.version);
  };
  auto uri = [&context](std::string& o) {
    json::append_json_string(o, context.request.uri.to_string());
  };
  const controlplane::WrittenMember fields[] = {
      {"headers", headers}, {"httpMethod", method}, {"httpVersion", version}, {"uri", uri}};
  append_application(out, context, fields);
}

void append_response_application(std::string& out, const ExchangeContext& context,
                                 const http::ResponseHead& response) {
  auto headers = [&response](std::string& o) {
    o.push_back('[');
    bool first = true;
    for (const http::HeaderEntry& h : response.headers.entries()) {
      std::string_view value = h.value;
      if (is_set_cookie(h.name)) {
        value = kRedacted;
      } else if (!ascii::is_visible_or_blank(value)) {
        value = "invalid ASCII";
      }
      if (!first) o.push_back(',');
      first = false;
      append_header_entry(o, h.name, value);
    }
    o.push_back(']');
  };
  auto status = [&response](std::string& o) { append_number(o, response.status); };
  auto version = [&response](std::string& o) {
    json::append_json_string(o, version_text(response.version));
  };
  const controlplane::WrittenMember fields[] = {
      {"headers", headers}, {"httpResponseCode", status}, {"httpVersion", version}};
  append_application(out, context, fields);
}

// What an event's view points to besides the facts: the parts made for the event.
struct EventParts {
  std::string event_type;
  types::Uuid event_id;
  std::optional<types::Uuid> correlation_id;
};

std::optional<std::string_view> text_view(const std::optional<std::string>* text) {
  if (text == nullptr || !text->has_value()) return std::nullopt;
  return std::string_view(**text);
}

// The event of `facts`, by the rules of `build_access_event`.
controlplane::AccessEventView event_view(const AccessEventFacts& facts, const Clocks& clocks,
                                         std::optional<std::string_view> timestamp,
                                         EventDirection direction, EventSeverity severity,
                                         std::optional<std::string_view> identified_protocol,
                                         EventParts& parts) {
  const directive::AgentProxyDirective* d = facts.directive;
  const ProxiedConnection& info = *facts.connection_info;
  controlplane::AccessEventView v;
  if (timestamp) {
    v.timestamp = *timestamp;
  } else {
    v.time = clocks.wall_now();
  }

  if (facts.reason && facts.reason->has_value()) {
    v.outcome_reason = **facts.reason;
  } else if (d && d->error) {
    v.outcome_reason = d->error->message;
  } else {
    v.outcome_reason = text_view(facts.reason_override);
  }

  if (d && d->server_workload.event_type_prefix) {
    parts.event_type = *d->server_workload.event_type_prefix;
  } else {
    parts.event_type = protocol_name(info);
  }
  parts.event_type.push_back('.');
  parts.event_type.append(direction_text(direction));
  v.event_type = parts.event_type;
  v.connection_id.uuid = &info.connection_id;
  parts.event_id = controlplane::new_random_uuid();
  v.event_id.uuid = &parts.event_id;
  if (d) {
    v.policy_id = d->id;
    v.resource_set_id = text_view(&d->resource_set_id);
    if (d->client_workload) {
      v.client_workload = {&d->client_workload->id, &d->client_workload->name};
    }
    v.server_workload = {&d->server_workload.id, &d->server_workload.name};
  }
  if (facts.connection) {
    v.server_host = text_view(&facts.connection->server_host);
    if (facts.connection->correlation_id) {
      parts.correlation_id = types::Uuid{*facts.connection->correlation_id};
      v.correlation_id = &*parts.correlation_id;
    }
  }
  if (facts.credential_ids && facts.credential_ids->has_value()) {
    v.authorization_chain = &**facts.credential_ids;
  } else if (d && d->authorization_chain) {
    v.authorization_chain = &*d->authorization_chain;
  }
  v.client_address = info.client_address;
  v.proxy_port = info.proxy_port;
  v.server_address = facts.server_address ? &*facts.server_address : nullptr;
  v.severity = severity;
  v.outcome_result = outcome_result(facts.outcome);
  v.identified_protocol = identified_protocol;
  return v;
}

// About the size of an exchange's event, so that its text is written without regrowing.
size_t event_size_hint(const ExchangeContext& context, size_t headers) {
  size_t size = 1024 + context.request.uri.path_and_query().size() + headers;
  if (context.event.reason) size += context.event.reason->size() * 2;
  return size;
}

}  // namespace

AccessEventFacts event_facts(const ExchangeContext& context) {
  AccessEventFacts f;
  f.directive = context.resolved.directive ? &*context.resolved.directive : nullptr;
  f.reason = &context.event.reason;
  f.reason_override = &context.event.reason_override;
  f.credential_ids = &context.resolved.credential_ids;
  f.outcome = context.event.outcome;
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
  EventParts parts;
  controlplane::AccessEventView v =
      event_view(facts, clocks, timestamp, direction, severity, identified_protocol, parts);
  controlplane::AccessEvent e = controlplane::access_event(v);
  e.contexts = std::move(application);
  return e;
}

void append_request_event(std::string& out, const ExchangeContext& context, const Clocks& clocks) {
  size_t headers = 0;
  for (const auto& [name, value] : context.request.headers)
    headers += name.size() + value.size() + 8;
  out.reserve(out.size() + event_size_hint(context, headers));
  // The request entered the chain at its captured time; without one, now.
  std::optional<std::string_view> timestamp;
  if (!context.request.timestamp.empty()) timestamp = context.request.timestamp;
  const AccessEventFacts facts = event_facts(context);
  EventParts parts;
  controlplane::AccessEventView v = event_view(facts, clocks, timestamp, EventDirection::Request,
                                               context.event.severity, std::nullopt, parts);
  auto application = [&context](std::string& o) { append_request_application(o, context); };
  v.application = application;
  controlplane::append_event(out, v);
}

void append_response_event(std::string& out, const ExchangeContext& context,
                           const http::ResponseHead& response, const Clocks& clocks) {
  size_t headers = 0;
  for (const http::HeaderEntry& h : response.headers.entries()) {
    headers += h.name.size() + h.value.size() + 8;
  }
  out.reserve(out.size() + event_size_hint(context, headers));
  const AccessEventFacts facts = event_facts(context);
  EventParts parts;
  controlplane::AccessEventView v =
      event_view(facts, clocks, std::nullopt, EventDirection::Response, context.event.severity,
                 std::nullopt, parts);
  auto application = [&](std::string& o) { append_response_application(o, context, response); };
  v.application = application;
  controlplane::append_event(out, v);
}

std::string request_application(const ExchangeContext& context) {
  std::string out = R"({"application":)";
  append_request_application(out, context);
  out.push_back('}');
  return out;
}

std::string response_application(const ExchangeContext& context,
                                 const http::ResponseHead& response) {
  std::string out = R"({"application":)";
  append_response_application(out, context, response);
  out.push_back('}');
  return out;
}

}  // namespace kestro::proxy
