#include "controlplane/payload_events.hpp"

#include <sys/random.h>

#include <cerrno>
#include <charconv>
#include <chrono>
#include <map>

#include <fmt/format.h>

#include "base/error.hpp"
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

void append_optional_string(std::string& out, const std::optional<std::string>& text) {
  if (text) {
    append_string(out, *text);
  } else {
    out.append("null");
  }
}

void append_workload(std::string& out, const std::optional<EventWorkload>& workload) {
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

void append_meta(std::string& out, const AccessEvent& e) {
  out.append(R"({"action":"forward","connectionId":)");
  append_string(out, e.connection_id);
  if (e.correlation_id) {
    out.append(R"(,"correlationId":)");
    append_uuid(out, *e.correlation_id);
  }
  out.append(R"(,"eventId":)");
  append_string(out, e.event_id);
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
  append_string(out, e.timestamp);
  out.push_back('}');
}

void append_network(std::string& out, const AccessEvent& e) {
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

void append_outcome(std::string& out, const AccessEvent& e) {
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

void append_workloads(std::string& out, const AccessEvent& e) {
  out.append(R"({"client":)");
  append_workload(out, e.client_workload);
  out.append(R"(,"server":)");
  append_workload(out, e.server_workload);
  out.push_back('}');
}

// The fixed top-level members, in key order.
enum class Top : uint8_t { AuthorizationChain, Meta, Network, Outcome, Version, Workload };
struct TopMember {
  std::string_view key;
  Top member;
};
constexpr TopMember kTop[] = {{"authorizationChain", Top::AuthorizationChain},
                              {"meta", Top::Meta},
                              {"network", Top::Network},
                              {"outcome", Top::Outcome},
                              {"version", Top::Version},
                              {"workload", Top::Workload}};

void append_top(std::string& out, const AccessEvent& e, Top member) {
  switch (member) {
    case Top::AuthorizationChain: append_chain(out, *e.authorization_chain); return;
    case Top::Meta: append_meta(out, e); return;
    case Top::Network: append_network(out, e); return;
    case Top::Outcome: append_outcome(out, e); return;
    case Top::Version: out.append(R"("1.0.0")"); return;
    case Top::Workload: append_workloads(out, e); return;
  }
}

void append_value(std::string& out, const json::JsonValue& value) {
  json::JsonWriter writer(out, json::NumberForm::standard);
  writer.value(value);
}

void fill_random(uint8_t* bytes, size_t size) {
  size_t filled = 0;
  while (filled < size) {
    ssize_t n = getrandom(bytes + filled, size - filled, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      fatal("the kernel's random source failed");
    }
    filled += static_cast<size_t>(n);
  }
}

}  // namespace

std::string_view json_name(EventOutcomeResult result) noexcept {
  switch (result) {
    case EventOutcomeResult::Passthrough: return "Passthrough";
    case EventOutcomeResult::Modified: return "Modified";
    case EventOutcomeResult::Error: return "Error";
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
  return json::JsonObject{{"id", text_or_null(workload.id)},
                          {"name", text_or_null(workload.name)}};
}

std::string rfc3339_timestamp(SystemTime time) {
  using namespace std::chrono;
  auto ms = floor<milliseconds>(time);
  auto day = floor<days>(ms);
  year_month_day date{day};
  hh_mm_ss<milliseconds> clock{ms - day};
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:03}Z", static_cast<int>(date.year()),
                     static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()),
                     clock.hours().count(), clock.minutes().count(), clock.seconds().count(),
                     clock.subseconds().count());
}

std::string rfc3339_timestamp_now(const Clocks& clocks) {
  return rfc3339_timestamp(clocks.wall_now());
}

std::string new_uuid_string() {
  types::Uuid id;
  fill_random(id.bytes.data(), id.bytes.size());
  id.bytes[6] = static_cast<uint8_t>((id.bytes[6] & 0x0F) | 0x40);
  id.bytes[8] = static_cast<uint8_t>((id.bytes[8] & 0x3F) | 0x80);
  return id.text();
}

std::optional<EventWorkload> event_client_workload(const directive::AgentProxyDirective* directive) {
  if (directive == nullptr || !directive->client_workload) return std::nullopt;
  return EventWorkload{directive->client_workload->id, directive->client_workload->name};
}

std::optional<EventWorkload> event_server_workload(const directive::AgentProxyDirective* directive) {
  if (directive == nullptr) return std::nullopt;
  return EventWorkload{directive->server_workload.id, directive->server_workload.name};
}

EventJson serialize_event(const AccessEvent& event) {
  EventJson json;
  std::string& out = json.text;
  out.reserve(1024);
  out.push_back('{');
  bool first = true;
  auto key = [&](std::string_view k) {
    if (!first) out.push_back(',');
    first = false;
    append_string(out, k);
    out.push_back(':');
  };
  auto fixed_present = [&](const TopMember& m) {
    return m.member != Top::AuthorizationChain || event.authorization_chain.has_value();
  };

  // The members that the contexts bring, each key once, the last one given winning.
  std::map<std::string_view, const json::JsonValue*> merged;
  for (const json::JsonValue& context : event.contexts) {
    if (const json::JsonObject* object = context.as_object()) {
      for (const auto& [k, v] : *object) merged.insert_or_assign(std::string_view(k), &v);
    }
  }

  auto next = merged.begin();
  for (const TopMember& m : kTop) {
    for (; next != merged.end() && next->first < m.key; ++next) {
      key(next->first);
      append_value(out, *next->second);
    }
    if (next != merged.end() && next->first == m.key) {
      key(next->first);
      append_value(out, *next->second);
      ++next;
    } else if (fixed_present(m)) {
      key(m.key);
      append_top(out, event, m.member);
    }
  }
  for (; next != merged.end(); ++next) {
    key(next->first);
    append_value(out, *next->second);
  }
  out.push_back('}');
  return json;
}

EventsJsonString events_batch_text(std::span<const EventJson> events) {
  return EventsJsonString{events_batch_text(events.begin(), events.end(), events.size())};
}

}  // namespace kestro::controlplane
