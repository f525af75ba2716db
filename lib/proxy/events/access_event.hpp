#pragma once
// Building access events: the one record builder of the exchanges' request and response events
// and of the core's connection-level events, and the HTTP application objects.

#include <optional>
#include <string>
#include <vector>

#include "base/clock.hpp"
#include "controlplane/payload/payload_events.hpp"
#include "http/message.hpp"
#include "json/value.hpp"
#include "proxy/exchange/exchange.hpp"

namespace kestro::proxy {

enum class EventDirection : uint8_t { Request, Response, None };

// What a context supplies to an event: an exchange's context or a connection's record.
struct AccessEventFacts {
  const directive::AgentProxyDirective* directive = nullptr;
  const std::optional<std::string>* reason = nullptr;
  const std::optional<std::string>* reason_override = nullptr;
  const std::optional<std::vector<types::Uuid>>* credential_ids = nullptr;
  EventOutcome outcome = EventOutcome::Passthrough;
  std::optional<boost::asio::ip::tcp::endpoint> server_address;
  const ConnectionContext* connection = nullptr;       // server host and correlation id
  const ProxiedConnection* connection_info = nullptr;  // required
};

AccessEventFacts event_facts(const ExchangeContext& context);

// The event of `facts`: `timestamp` (the current wall time when absent), the event type from the
// directive's event-type prefix or the protocol name plus the direction ("http.request",
// "postgres."), a fresh event id, the reason (the context's, else the directive's error message,
// else the override), the authorization chain (the credential ids, else the directive's), and
// the rest from the directive and the connection.
controlplane::AccessEvent build_access_event(const AccessEventFacts& facts, const Clocks& clocks,
                                             std::optional<std::string> timestamp,
                                             EventDirection direction, EventSeverity severity,
                                             std::vector<json::JsonValue> application,
                                             std::optional<std::string> identified_protocol);

// The exchanges' events, written straight from the context into `out` (appended) by the same
// rules as `build_access_event` and in the text of `serialize_event`, with the HTTP application
// object below as their "application" member. The request event carries the context's
// `request.timestamp` (now when empty); the response event the time of writing.
void append_request_event(std::string& out, const ExchangeContext& context, const Clocks& clocks);
void append_response_event(std::string& out, const ExchangeContext& context,
                           const http::ResponseHead& response, const Clocks& clocks);

// "HTTP/1.0", "HTTP/1.1".
std::string_view version_text(http::Version version) noexcept;

// The HTTP application objects as compact text:
// {"application":{P:{"headers":[...],"httpMethod":...,"httpVersion":...,"uri":...}}} from the
// request fields the context captured, with the MCP part merged into application.mcp; and
// {"application":{P:{"headers":[...],"httpResponseCode":N,"httpVersion":...}}}: header values
// outside tab and space to tilde read "invalid ASCII", every set-cookie value is masked.
std::string request_application(const ExchangeContext& context);
std::string response_application(const ExchangeContext& context,
                                 const http::ResponseHead& response);

}  // namespace kestro::proxy
