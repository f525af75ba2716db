#include "controlplane/payload/payload_events.hpp"

#include <charconv>
#include <chrono>
#include <iterator>
#include <map>

#include <fmt/format.h>

#include "base/error.hpp"
#include "base/random.hpp"
#include "directive/request.hpp"
#include "json/writer.hpp"

namespace kestro::controlplane {
namespace {

void append_unsigned(std::string& out, uint64_t value) {
  char digits[20];
  auto end = std::to_chars(digits, digits + sizeof digits, value).ptr;
  out.append(digits, end);
}

void append_string(std::string& out, std::string_view text) { json::append_json_string(out, text); }

void append_optional_string(std::string& out, const std::optional<std::string>* text) {
  if (text && *text) {
    append_string(out, **text);
  } else {
    out.append("null");
  }
}

void append_optional_string(std::string& out, const std::optional<std::string_view>& text) {
  if (text) {
    append_string(out, *text);
  } else {
    out.append("null");
  }
}

void append_workload(std::string& out, const std::optional<AccessEventView::Workload>& workload) {
  if (!workload) {
    out.append("null");
    return;
  }
  out.append(R"({"id":)");
  append_optional_string(out, workload->id);
  out.append(R"(,"name":)");
  append_optional_string(out, workload->name);
  out.push_back('}');
}

void append_uuid(std::string& out, const types::Uuid& id) {
  out.push_back('"');
  id.append_text(out);
  out.push_back('"');
}

void append_id(std::string& out, const AccessEventView::Id& id) {
  if (id.uuid) {
    append_uuid(out, *id.uuid);
  } else {
    append_string(out, id.text);
  }
}

void append_meta(std::string& out, const AccessEventView& e) {
  out.append(R"({"action":"forward","connectionId":)");
  append_id(out, e.connection_id);
  if (e.correlation_id) {
    out.append(R"(,"correlationId":)");
    append_uuid(out, *e.correlation_id);
  }
  out.append(R"(,"eventId":)");
  append_id(out, e.event_id);
  out.append(R"(,"eventType":)");
  append_string(out, e.event_type);
  if (e.identified_protocol) {
    out.append(R"(,"identifiedProtocol":)");
    append_string(out, *e.identified_protocol);
  }
  out.append(R"(,"policyId":)");
  append_optional_string(out, e.policy_id);
  if (e.resource_set_id) {
    out.append(R"(,"resourceSetId":)");
    append_string(out, *e.resource_set_id);
  }
  out.append(R"(,"severity":")").append(json_name(e.severity));
  out.append(R"(","timestamp":)");
  if (e.time) {
    out.push_back('"');
    append_rfc3339_timestamp(out, *e.time);
    out.push_back('"');
  } else {
    append_string(out, e.timestamp);
  }
  out.push_back('}');
}

void append_network(std::string& out, const AccessEventView& e) {
  out.append(R"({"clientWorkloadIP":")");
  directive::append_ip_address(e.client_address.address(), out);
  out.append(R"(","clientWorkloadPort":)");
  append_unsigned(out, e.client_address.port());
  out.append(R"(,"proxyPort":)");
  append_unsigned(out, e.proxy_port);
  out.append(R"(,"serverWorkloadHost":)");
  append_optional_string(out, e.server_host);
  if (e.server_address) {
    out.append(R"(,"serverWorkloadIP":")");
    directive::append_ip_address(e.server_address->address(), out);
    out.append(R"(","serverWorkloadPort":)");
    append_unsigned(out, e.server_address->port());
  } else {
    out.append(R"(,"serverWorkloadIP":null,"serverWorkloadPort":null)");
  }
  out.append(R"(,"transportProtocol":"TCP"})");
}

void append_outcome(std::string& out, const AccessEventView& e) {
  out.push_back('{');
  if (e.outcome_reason) {
    out.append(R"("reason":)");
    append_string(out, *e.outcome_reason);
    out.push_back(',');
  }
  out.append(R"("result":")").append(json_name(e.outcome_result)).append("\"}");
}

void append_chain(std::string& out, const std::vector<types::Uuid>& chain) {
  out.push_back('[');
  for (size_t i = 0; i < chain.size(); ++i) {
    if (i != 0) out.push_back(',');
    append_uuid(out, chain[i]);
  }
  out.push_back(']');
}

void append_workloads(std::string& out, const AccessEventView& e) {
  out.append(R"({"client":)");
  append_workload(out, e.client_workload);
  out.append(R"(,"server":)");
  append_workload(out, e.server_workload);
  out.push_back('}');
}

void append_value(std::string& out, const json::JsonValue& value) {
  json::JsonWriter writer(out, json::NumberForm::standard);
  writer.value(value);
}

std::optional<std::string_view> view(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  return std::string_view(*text);
}

std::optional<AccessEventView::Workload> view(const std::optional<EventWorkload>& workload) {
  if (!workload) return std::nullopt;
  return AccessEventView::Workload{&workload->id, &workload->name};
}

}  // namespace

std::string_view json_name(EventOutcomeResult result) noexcept {
  switch (result) {
    case EventOutcomeResult::Passthrough:
      return "Passthrough";
    case EventOutcomeResult::Modified:
      return "Modified";
    case EventOutcomeResult::Error:
      return "Error";
  }
  return "";
}

std::string_view json_name(EventSeverity severity) noexcept {
  return directive::display_name(severity);
}

json::JsonValue serialize(EventSeverity severity) { return json::JsonValue(json_name(severity)); }

json::JsonValue serialize(EventOutcomeResult result) { return json::JsonValue(json_name(result)); }

json::JsonValue serialize(const EventWorkload& workload) {
  auto text_or_null = [](const std::optional<std::string>& v) {
    return v ? json::JsonValue(*v) : json::JsonValue();
  };
  return json::JsonObject{{"id", text_or_null(workload.id)}, {"name", text_or_null(workload.name)}};
}

void append_rfc3339_timestamp(std::string& out, SystemTime time) {
  using namespace std::chrono;
  auto ms = floor<milliseconds>(time);
  auto day = floor<days>(ms);
  year_month_day date{day};
  hh_mm_ss<milliseconds> clock{ms - day};
  const int year = static_cast<int>(date.year());
  if (year < 0 || year > 9999) {
    fmt::format_to(std::back_inserter(out), "{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:03}Z", year,
                   static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()),
                   clock.hours().count(), clock.minutes().count(), clock.seconds().count(),
                   clock.subseconds().count());
    return;
  }
  // Every exchange stamps its events: the fixed-width digits are written directly.
  char text[] = "0000-00-00T00:00:00.000Z";
  auto put = [&text](size_t at, unsigned value, size_t width) {
    for (size_t i = width; i-- > 0; value /= 10) text[at + i] = static_cast<char>('0' + value % 10);
  };
  put(0, static_cast<unsigned>(year), 4);
  put(5, static_cast<unsigned>(date.month()), 2);
  put(8, static_cast<unsigned>(date.day()), 2);
  put(11, static_cast<unsigned>(clock.hours().count()), 2);
  put(14, static_cast<unsigned>(clock.minutes().count()), 2);
  put(17, static_cast<unsigned>(clock.seconds().count()), 2);
  put(20, static_cast<unsigned>(clock.subseconds().count()), 3);
  out.append(text, sizeof text - 1);
}

std::string rfc3339_timestamp(SystemTime time) {
  std::string out;
  append_rfc3339_timestamp(out, time);
  return out;
}

std::string rfc3339_timestamp_now(const Clocks& clocks) {
  return rfc3339_timestamp(clocks.wall_now());
}

types::Uuid new_random_uuid() {
  types::Uuid id;
  random_bytes(id.bytes);
  id.bytes[6] = static_cast<uint8_t>((id.bytes[6] & 0x0F) | 0x40);
  id.bytes[8] = static_cast<uint8_t>((id.bytes[8] & 0x3F) | 0x80);
  return id;
}

std::string new_uuid_string() { return new_random_uuid().text(); }

std::optional<EventWorkload> event_client_workload(
    const directive::AgentProxyDirective* directive) {
  if (directive == nullptr || !directive->client_workload) return std::nullopt;
  return EventWorkload{directive->client_workload->id, directive->client_workload->name};
}

std::optional<EventWorkload> event_server_workload(
    const directive::AgentProxyDirective* directive) {
  if (directive == nullptr) return std::nullopt;
  return EventWorkload{directive->server_workload.id, directive->server_workload.name};
}

void append_merged_object(std::string& out, std::span<const WrittenMember> written,
                          std::span<const JsonMember> json_members) {
  out.push_back('{');
  bool first = true;
  auto key = [&](std::string_view k) {
    if (!first) out.push_back(',');
    first = false;
    append_string(out, k);
    out.push_back(':');
  };
  auto next = json_members.begin();
  for (const WrittenMember& m : written) {
    for (; next != json_members.end() && next->first < m.key; ++next) {
      key(next->first);
      append_value(out, *next->second);
    }
    if (next != json_members.end() && next->first == m.key) {
      key(next->first);
      append_value(out, *next->second);
      ++next;
    } else {
      key(m.key);
      m.value(out);
    }
  }
  for (; next != json_members.end(); ++next) {
    key(next->first);
    append_value(out, *next->second);
  }
  out.push_back('}');
}

std::vector<JsonMember> json_members(const json::JsonObject& object) {
  std::vector<JsonMember> members;
  members.reserve(object.size());
  for (const auto& [k, v] : object) members.emplace_back(k, &v);
  return members;
}

void append_event(std::string& out, const AccessEventView& event) {
  auto meta = [&event](std::string& o) { append_meta(o, event); };
  auto network = [&event](std::string& o) { append_network(o, event); };
  auto outcome = [&event](std::string& o) { append_outcome(o, event); };
  auto version = [](std::string& o) { o.append(R"("1.0.0")"); };
  auto workload = [&event](std::string& o) { append_workloads(o, event); };
  auto chain = [&event](std::string& o) { append_chain(o, *event.authorization_chain); };

  // The fixed members in key order, the absent ones left out.
  WrittenMember written[7];
  size_t n = 0;
  if (event.application) written[n++] = {"application", event.application};
  if (event.authorization_chain) written[n++] = {"authorizationChain", chain};
  written[n++] = {"meta", meta};
  written[n++] = {"network", network};
  written[n++] = {"outcome", outcome};
  written[n++] = {"version", version};
  written[n++] = {"workload", workload};

  if (event.contexts.empty()) {
    append_merged_object(out, std::span(written, n), {});
    return;
  }
  // The members that the contexts bring, each key once, the last one given winning.
  std::map<std::string_view, const json::JsonValue*> merged;
  for (const json::JsonValue& context : event.contexts) {
    if (const json::JsonObject* object = context.as_object()) {
      for (const auto& [k, v] : *object) merged.insert_or_assign(std::string_view(k), &v);
    }
  }
  std::vector<JsonMember> members(merged.begin(), merged.end());
  append_merged_object(out, std::span(written, n), members);
}

AccessEventView event_view(const AccessEvent& e) {
  AccessEventView v;
  v.timestamp = e.timestamp;
  v.event_type = e.event_type;
  v.connection_id.text = e.connection_id;
  v.event_id.text = e.event_id;
  v.policy_id = view(e.policy_id);
  v.severity = e.severity;
  v.identified_protocol = view(e.identified_protocol);
  v.resource_set_id = view(e.resource_set_id);
  v.correlation_id = e.correlation_id ? &*e.correlation_id : nullptr;
  v.client_workload = view(e.client_workload);
  v.server_workload = view(e.server_workload);
  v.client_address = e.client_address;
  v.server_host = view(e.server_host);
  v.server_address = e.server_address ? &*e.server_address : nullptr;
  v.proxy_port = e.proxy_port;
  v.outcome_result = e.outcome_result;
  v.outcome_reason = view(e.outcome_reason);
  v.authorization_chain = e.authorization_chain ? &*e.authorization_chain : nullptr;
  v.contexts = e.contexts;
  return v;
}

AccessEvent access_event(const AccessEventView& v) {
  auto text = [](const std::optional<std::string_view>& t) -> std::optional<std::string> {
    if (!t) return std::nullopt;
    return std::string(*t);
  };
  auto id = [](const AccessEventView::Id& i) {
    return i.uuid ? i.uuid->text() : std::string(i.text);
  };
  auto workload =
      [](const std::optional<AccessEventView::Workload>& w) -> std::optional<EventWorkload> {
    if (!w) return std::nullopt;
    return EventWorkload{*w->id, *w->name};
  };
  AccessEvent e;
  e.timestamp = v.time ? rfc3339_timestamp(*v.time) : std::string(v.timestamp);
  e.event_type = v.event_type;
  e.connection_id = id(v.connection_id);
  e.event_id = id(v.event_id);
  e.policy_id = text(v.policy_id);
  e.severity = v.severity;
  e.identified_protocol = text(v.identified_protocol);
  e.resource_set_id = text(v.resource_set_id);
  if (v.correlation_id) e.correlation_id = *v.correlation_id;
  e.client_workload = workload(v.client_workload);
  e.server_workload = workload(v.server_workload);
  e.client_address = v.client_address;
  e.server_host = text(v.server_host);
  if (v.server_address) e.server_address = *v.server_address;
  e.proxy_port = v.proxy_port;
  e.outcome_result = v.outcome_result;
  e.outcome_reason = text(v.outcome_reason);
  if (v.authorization_chain) e.authorization_chain = *v.authorization_chain;
  e.contexts.assign(v.contexts.begin(), v.contexts.end());
  return e;
}

EventJson serialize_event(const AccessEvent& event) {
  EventJson json;
  json.text.reserve(1024);
  append_event(json.text, event_view(event));
  return json;
}

EventsJsonString events_batch_text(std::span<const EventJson> events) {
  return EventsJsonString{events_batch_text(events.begin(), events.end(), events.size())};
}

}  // namespace kestro::controlplane
