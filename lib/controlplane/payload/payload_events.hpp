#pragma once
// Access events: the values every event builder produces the same way (timestamps, identifiers,
// workload summaries, severity and outcome), the event record, its JSON object and the text of
// one batch of events.
//
// An event's JSON object is held as its compact text (`EventJson`): the queue never looks inside
// an event, a batch is the events' texts joined, and the memory an event holds is its text.

#include <boost/asio/ip/tcp.hpp>
#include <charconv>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "base/clock.hpp"
#include "directive/model.hpp"
#include "json/value.hpp"
#include "types/uuid.hpp"

namespace kestro::controlplane {

using directive::EventSeverity;  // Info, Warning, Error; written "Info", "Warning", "Error"

enum class EventOutcomeResult : uint8_t { Passthrough, Modified, Error };

// "Passthrough", "Modified", "Error".
std::string_view json_name(EventOutcomeResult result) noexcept;
// "Info", "Warning", "Error".
std::string_view json_name(EventSeverity severity) noexcept;

// The summary of one workload of the connection's directive.
struct EventWorkload {
  std::optional<std::string> id;
  std::optional<std::string> name;
  friend bool operator==(const EventWorkload&, const EventWorkload&) = default;
};

// The value encoders: a JSON string, an object with exactly "id" and "name" (null when absent),
// a JSON string.
json::JsonValue serialize(EventSeverity severity);
json::JsonValue serialize(const EventWorkload& workload);
json::JsonValue serialize(EventOutcomeResult result);

// RFC 3339 in UTC with milliseconds truncated: "2026-03-01T09:05:03.004Z" (24 characters).
std::string rfc3339_timestamp(SystemTime time);
// The same text appended to `out`.
void append_rfc3339_timestamp(std::string& out, SystemTime time);
// The wall clock's time now, in that form.
std::string rfc3339_timestamp_now(const Clocks& clocks);

// A random version 4 UUID from the kernel's random source (`random_bytes`), and its text in the
// hyphenated lower-case form.
types::Uuid new_random_uuid();
std::string new_uuid_string();

// The client workload's id and name, absent without a directive or a client workload.
std::optional<EventWorkload> event_client_workload(const directive::AgentProxyDirective* directive);
// The target workload's id and name, absent without a directive.
std::optional<EventWorkload> event_server_workload(const directive::AgentProxyDirective* directive);

// One access event.
struct AccessEvent {
  std::string timestamp;                 // meta.timestamp
  std::string event_type;                // meta.eventType
  std::string connection_id;             // meta.connectionId
  std::string event_id;                  // meta.eventId
  std::optional<std::string> policy_id;  // meta.policyId, null when absent
  EventSeverity severity = EventSeverity::Info;
  std::optional<std::string> identified_protocol;  // meta.identifiedProtocol, left out when absent
  std::optional<std::string> resource_set_id;      // meta.resourceSetId, left out when absent
  std::optional<types::Uuid> correlation_id;       // meta.correlationId, left out when absent
  std::optional<EventWorkload> client_workload;    // workload.client, null when absent
  std::optional<EventWorkload> server_workload;    // workload.server, null when absent
  boost::asio::ip::tcp::endpoint client_address;   // network.clientWorkloadIP / Port
  std::optional<std::string> server_host;          // network.serverWorkloadHost, null when absent
  std::optional<boost::asio::ip::tcp::endpoint> server_address;  // serverWorkloadIP / Port or nulls
  uint16_t proxy_port = 0;                                       // network.proxyPort
  EventOutcomeResult outcome_result = EventOutcomeResult::Passthrough;  // outcome.result
  std::optional<std::string> outcome_reason;  // outcome.reason, left out when absent
  std::optional<std::vector<types::Uuid>> authorization_chain;  // left out when absent
  // Protocol-specific objects whose members are merged into the top level, later ones over
  // earlier ones and over the fixed members; values that are not objects are dropped.
  std::vector<json::JsonValue> contexts;
};

// The compact text of one event's JSON object.
struct EventJson {
  std::string text;
  friend bool operator==(const EventJson&, const EventJson&) = default;
};

// A JSON value that its producer appends itself (a callable borrowed for one write).
class JsonValueWriter {
 public:
  JsonValueWriter() = default;
  template <class F>
  requires std::is_invocable_v<const F&, std::string&> JsonValueWriter(
      const F& write)  // NOLINT(google-explicit-constructor)
      : object_(&write),
        call_([](const void* f, std::string& out) { (*static_cast<const F*>(f))(out); }) {}
  explicit operator bool() const noexcept { return call_ != nullptr; }
  void operator()(std::string& out) const { call_(object_, out); }

 private:
  const void* object_ = nullptr;
  void (*call_)(const void*, std::string&) = nullptr;
};

// One member of an object: its key and the writer of its value.
struct WrittenMember {
  std::string_view key;
  JsonValueWriter value;
};
// A member given as a JSON value.
using JsonMember = std::pair<std::string_view, const json::JsonValue*>;

// Appends one compact object: the written members (ascending keys) and the JSON members
// (ascending keys, each once) in ascending key order, a JSON member taking the place of a
// written member with its key. JSON values are written in the standard number form.
void append_merged_object(std::string& out, std::span<const WrittenMember> written,
                          std::span<const JsonMember> json_members);

// The members of a JSON object as `JsonMember`s (the object's own key order, which ascends).
std::vector<JsonMember> json_members(const json::JsonObject& object);

// The event's facts as the event writer reads them, borrowed for one write: the owning record
// (`AccessEvent`) and the proxy's exchanges, which write their events straight from their own
// fields, both come through here.
struct AccessEventView {
  // An identifier given as text or as a UUID (written in its hyphenated lower-case form).
  struct Id {
    std::string_view text;
    const types::Uuid* uuid = nullptr;
  };
  struct Workload {
    const std::optional<std::string>* id = nullptr;
    const std::optional<std::string>* name = nullptr;
  };
  // The timestamp as its text, or the time it is written from.
  std::string_view timestamp;
  std::optional<SystemTime> time;
  std::string_view event_type;
  Id connection_id;
  Id event_id;
  std::optional<std::string_view> policy_id;
  EventSeverity severity = EventSeverity::Info;
  std::optional<std::string_view> identified_protocol;
  std::optional<std::string_view> resource_set_id;
  const types::Uuid* correlation_id = nullptr;
  std::optional<Workload> client_workload;
  std::optional<Workload> server_workload;
  boost::asio::ip::tcp::endpoint client_address;
  std::optional<std::string_view> server_host;
  const boost::asio::ip::tcp::endpoint* server_address = nullptr;
  uint16_t proxy_port = 0;
  EventOutcomeResult outcome_result = EventOutcomeResult::Passthrough;
  std::optional<std::string_view> outcome_reason;
  const std::vector<types::Uuid>* authorization_chain = nullptr;
  // The "application" member's value, written by the producer; none when empty.
  JsonValueWriter application;
  // As `AccessEvent::contexts`, over the members above.
  std::span<const json::JsonValue> contexts;
};

// Appends the event's object: "version" "1.0.0", "meta", "workload", "network", "outcome", the
// optional members, then the contexts merged; compact, keys in ascending byte order at every
// level.
void append_event(std::string& out, const AccessEventView& event);
// The view of a record (borrowing from it), and the record of a view (its own copy of every
// field but `application`; the time becomes its text).
AccessEventView event_view(const AccessEvent& event);
AccessEvent access_event(const AccessEventView& view);

// The record's object, as `append_event` writes it.
EventJson serialize_event(const AccessEvent& event);

// The text of one batch: {"count":N,"events":[...]} with the events in the given order.
struct EventsJsonString {
  std::string text;
};
EventsJsonString events_batch_text(std::span<const EventJson> events);
// The same text over any range of `count` events or event texts (the queue's own container),
// so that a batch is written once, straight from where its events are held.
inline std::string_view event_text(const EventJson& event) noexcept { return event.text; }
inline std::string_view event_text(std::string_view text) noexcept { return text; }
template <class Iterator>
std::string events_batch_text(Iterator first, Iterator last, size_t count) {
  size_t size = 32;
  for (Iterator i = first; i != last; ++i) size += event_text(*i).size() + 1;
  std::string out;
  out.reserve(size);
  out.append(R"({"count":)");
  char digits[24];
  auto [end, ec] = std::to_chars(digits, digits + sizeof digits, count);
  (void)ec;
  out.append(digits, end);
  out.append(R"(,"events":[)");
  for (Iterator i = first; i != last; ++i) {
    if (i != first) out.push_back(',');
    out.append(event_text(*i));
  }
  out.append("]}");
  return out;
}

}  // namespace kestro::controlplane
