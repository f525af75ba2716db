#pragma once
// The records of one proxied exchange and the small operations the filters use on them.
//
// `WorkloadMessage` holds the request and, once known, the response. `ExchangeContext` holds
// what is known about the exchange: the connection's facts (`ProxiedConnection`, shared by all
// requests of a connection), the directive, the request texts the event builder reads, and the
// access-event data (severity, outcome, reason) that any filter may record. The filter chains
// themselves sit beside the context (see filter.hpp), never inside it.

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/ip/tcp.hpp>

#include "assessment/process_facts.hpp"
#include "base/error.hpp"
#include "controlplane/payload/payload_events.hpp"
#include "directive/csr.hpp"
#include "directive/model.hpp"
#include "directive/request.hpp"
#include "http/message.hpp"
#include "json/value.hpp"
#include "proxy/exchange/client_tls.hpp"
#include "proxy/exchange/host.hpp"
#include "proxy/exchange/mcp.hpp"
#include "proxy/exchange/protocol.hpp"
#include "types/uuid.hpp"

namespace kestro::credentials {
struct GatheredAssessments;
}  // namespace kestro::credentials

namespace kestro::proxy {

using directive::EventSeverity;

// The client process behind a connection (never known on this platform).
using assessment::TimestampedPid;

inline constexpr uint64_t kServerConnectTimeoutSecs = 15;

// The facts of one client connection, shared read-only by all its requests.
struct ProxiedConnection {
  std::optional<TimestampedPid> process;
  boost::asio::ip::tcp::endpoint client_address;
  types::Uuid connection_id;
  uint64_t server_connect_timeout_secs = kServerConnectTimeoutSecs;
  uint16_t proxy_port = 0;
  ApplicationProtocol protocol = ApplicationProtocol::Http;
};

// A new random (version 4) UUID.
types::Uuid new_connection_id();

enum class Steering : uint8_t { Explicit, Transparent };
enum class EventOutcome : uint8_t { Passthrough = 0, Modified = 1, Error = 2 };

// The connection-level record that directive resolution copies and the event builder reads.
struct ConnectionContext {
  std::optional<std::string> server_host;
  std::optional<std::array<uint8_t, 16>> correlation_id;
};

// What an HTTP layer attaches to a response besides its head and body.
struct ResponseExtensions {
  // The server workload connection that produced the response; absent for the proxy's own.
  std::optional<boost::asio::ip::tcp::endpoint> server_address;
};

struct WorkloadMessage {
  std::optional<http::Request> request;
  std::optional<http::Response> response;
  ResponseExtensions response_extensions;
};

// A Host text and its parse.
struct ParsedHostText {
  std::string text;
  Result<ParsedHost> parsed;
};

// The CONNECT host (an IPv6 literal in brackets) and port of a decrypted tunnel: every request
// of the tunnel is addressed to them, over TLS.
struct TunnelTarget {
  std::string host;
  uint16_t port = 0;
};

// The request as the client sent it, as the events show it: written by ContextSetter.
struct RequestFacts {
  std::string timestamp;
  http::RequestUri uri;  // "/" at creation
  std::string method;
  std::string version;
  HeaderList headers;
};

// The exchange's directive and what its resolutions made of it: written by directive resolution
// (a tunnel's requests get their tunnel's) and by the credential step of the first injector that
// needs the credentials.
struct ResolvedDirective {
  // Shared with the tunnel it belongs to and with the credential resolutions it starts.
  std::shared_ptr<const directive::DirectiveRequest> request;
  // Never edited once set: a tunnel's requests and the resolutions they start share it.
  std::shared_ptr<const directive::AgentProxyDirective> directive;
  // The client's assessments as this exchange's directive resolution gathered them (none when
  // the directive came from elsewhere, a tunnel's requests among them); its credential
  // resolution sends the same ones.
  std::shared_ptr<const credentials::GatheredAssessments> assessments;
  // The directive's target-workload filters with every credential filled in, or why they could
  // not be: resolved once per exchange, the later injectors take the same answer.
  std::optional<Result<directive::AgentProxyDirectiveFilters>> credentials;
  // The credentials that resolution used (16-byte identifiers).
  std::optional<std::vector<types::Uuid>> credential_ids;
};

// What the access event reports of the exchange: written by the filters through the record_*
// calls (and `respond_with_status`), read by the event builder.
struct EventRecord {
  EventSeverity severity = EventSeverity::Info;
  EventOutcome outcome = EventOutcome::Passthrough;
  std::optional<std::string> reason;
  std::optional<std::string> reason_override;
  std::optional<McpEventContext> mcp;
  // One entry per injection step: whether it succeeded.
  std::vector<bool> injection_results;
  // The proxy answered the request itself (`respond_with_status`).
  bool answered_by_proxy = false;
  // The message's access event, as the event builder wrote it (its JSON text).
  std::optional<controlplane::EventJson> json;
};

struct ExchangeContext {
  explicit ExchangeContext(std::shared_ptr<const ProxiedConnection> connection_info);

  // `parse_host_header(text)`, parsed once per exchange: the serving loop's check of the Host
  // header, the directive request, the destination and the loop check read the same text (or the
  // authority made from it), and each gets the parse made first. The reference holds until the
  // next call with another text.
  const Result<ParsedHost>& parsed_host(std::string_view text) const;
  // The latest parse (the serving loop hands over its own).
  mutable std::optional<ParsedHostText> host_parse;

  // The connection's facts, set up by the request handler.
  ConnectionContext connection;
  std::optional<TunnelTarget> tunnel;  // requests of a decrypted tunnel only
  std::shared_ptr<const ProxiedConnection> connection_info;
  Steering steering = Steering::Explicit;
  // The proxy's client key pair, when it has one.
  std::shared_ptr<const ClientTlsKeyPair> client_tls_key_pair;

  RequestFacts request;
  ResolvedDirective resolved;
  EventRecord event;

  // What single filters leave for later stages, each written by the filter named.
  // The values collected for the directive's collect requests (HttpDataCollector,
  // EdgeFunctionExecutor); replaced, never edited.
  std::shared_ptr<const std::vector<directive::CollectResponse>> collected_data;
  // The upstream client certificate made from the key pair (ClientTlsConfigInjector).
  std::optional<ClientTlsConfig> client_tls_config;
  // The steering-metrics filter that has counted this exchange (the filter's "counted" flag).
  const void* steering_counted_by = nullptr;
  // The server workload that answered (ServerWorkloadAddrSettr).
  std::optional<boost::asio::ip::tcp::endpoint> server_workload_addr;

  // Stores the directive (the filters resolved for another one forgotten) and, when it carries
  // one, its error severity.
  void set_directive(directive::AgentProxyDirective directive);
  std::optional<std::string> resource_set_id() const;
};

// A complete body of exactly these bytes (no frame for an empty buffer).
http::BodyPtr full_body(std::string bytes);

// Answers the exchange from the proxy: a response of `status` with no headers and `body`
// replaces the request (later filters see no request).
void respond_with_status(uint16_t status, std::string body, ExchangeContext& context,
                         WorkloadMessage& message);

// The value of the first entry of the context's request headers named exactly `name`.
std::optional<std::string> header_value(const ExchangeContext& context, std::string_view name);

struct Destination {
  std::string host;
  uint16_t port = 0;
  friend bool operator==(const Destination&, const Destination&) = default;
};
// The host and port of the "host" header; without a port 443 when "x-forwarded-proto" is exactly
// "https", else 80. "Missing host Header!" without one.
Result<Destination> destination_from_headers(const ExchangeContext& context);

// Scheme, authority and path (never the query, never user information) as an absolute URI, or
// "/" when they do not make one.
http::RequestUri rebuild_request_uri(const http::RequestUri& uri);

// Failure records of the injectors: the reason and severity (not the outcome), the exception on
// MCP exchanges, and a failed injection step.
void record_event_failure(ExchangeContext& context, AccessPolicyExceptionCode code,
                          std::string reason, EventSeverity severity);
void record_tavel_api_failure(ExchangeContext& context, TavelApiExceptionCode code,
                              std::string reason, EventSeverity severity);

// The ports this process's proxy listeners are bound to (each listener adds its own).
void add_listening_port(uint16_t port);
void remove_listening_port(uint16_t port);
std::vector<uint16_t> listening_ports();
// A loopback or unspecified address (IPv4, IPv6 or IPv4-mapped) on one of the listening ports.
bool is_own_proxy_address(const boost::asio::ip::tcp::endpoint& address);

}  // namespace kestro::proxy
