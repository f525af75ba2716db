#include "proxy/exchange/exchange.hpp"

#include <openssl/rand.h>

#include <algorithm>
#include <mutex>

#include <fmt/format.h>

#include "proxy/exchange/error.hpp"
#include "proxy/exchange/loop_checker.hpp"

namespace kestro::proxy {

namespace {

std::mutex& ports_mutex() {
  static std::mutex m;
  return m;
}
std::vector<uint16_t>& ports() {
  static std::vector<uint16_t> p;
  return p;
}

}  // namespace

types::Uuid new_connection_id() {
  types::Uuid id;
  if (RAND_bytes(id.bytes.data(), static_cast<int>(id.bytes.size())) != 1) {
    fatal("the random source failed");
  }
  id.bytes[6] = static_cast<uint8_t>((id.bytes[6] & 0x0f) | 0x40);
  id.bytes[8] = static_cast<uint8_t>((id.bytes[8] & 0x3f) | 0x80);
  return id;
}

ExchangeContext::ExchangeContext(std::shared_ptr<const ProxiedConnection> info)
    : connection_info(std::move(info)) {}

const Result<ParsedHost>& ExchangeContext::parsed_host(std::string_view text) const {
  if (!host_parse || host_parse->text != text) {
    host_parse.emplace(ParsedHostText{std::string(text), parse_host_header(text)});
  }
  return host_parse->parsed;
}

void ExchangeContext::set_directive(directive::AgentProxyDirective d) {
  if (d.error) event.severity = d.error->severity;
  resolved.directive = std::make_shared<const directive::AgentProxyDirective>(std::move(d));
  resolved.credentials.reset();
}

std::optional<std::string> ExchangeContext::resource_set_id() const {
  if (!resolved.directive) return std::nullopt;
  return resolved.directive->resource_set_id;
}

http::BodyPtr full_body(std::string bytes) { return http::memory_body(std::move(bytes)); }

void respond_with_status(uint16_t status, std::string body, ExchangeContext& context,
                         WorkloadMessage& message) {
  context.event.answered_by_proxy = true;
  http::Response response;
  response.head.status = status;
  response.body = full_body(std::move(body));
  message.request.reset();
  message.response = std::move(response);
  message.response_extensions = {};
}

std::optional<std::string> header_value(const ExchangeContext& context, std::string_view name) {
  for (const auto& [n, v] : context.request.headers) {
    if (n == name) return v;
  }
  return std::nullopt;
}

Result<Destination> destination_from_headers(const ExchangeContext& context) {
  auto host = header_value(context, "host");
  if (!host) return fail(ProxyError::Host, "Missing host Header!");
  const auto& parsed = context.parsed_host(*host);
  if (!parsed) return pass_error(parsed);
  if (parsed->port) return Destination{parsed->host, *parsed->port};
  auto proto = header_value(context, "x-forwarded-proto");
  uint16_t port = proto && *proto == "https" ? 443 : 80;
  return Destination{parsed->host, port};
}

http::RequestUri rebuild_request_uri(const http::RequestUri& uri) {
  std::string_view scheme = uri.scheme();
  // User information is never part of the rebuild: it goes into events and logs.
  std::string_view authority = uri.host_and_port();
  if (scheme.empty() || authority.empty()) return http::RequestUri();
  // An absolute URI without a query or user information is its own rebuild (its parts were
  // checked when it was made).
  if (uri.form() == http::UriForm::Absolute && !uri.query() && !uri.path().empty() &&
      authority.size() == uri.authority().size()) {
    return uri;
  }
  std::string_view path = uri.path();
  auto rebuilt = http::RequestUri::from_parts(scheme, authority, path.empty() ? "/" : path);
  return rebuilt ? std::move(*rebuilt) : http::RequestUri();
}

namespace {

void record_failure(ExchangeContext& context, McpException exception, std::string reason,
                    EventSeverity severity) {
  if (context.event.mcp) context.event.mcp->exception = exception;
  context.event.reason = std::move(reason);
  context.event.severity = severity;
  context.event.injection_results.push_back(false);
}

}  // namespace

void record_event_failure(ExchangeContext& context, AccessPolicyExceptionCode code,
                          std::string reason, EventSeverity severity) {
  record_failure(context, McpException(code), std::move(reason), severity);
}

void record_tavel_api_failure(ExchangeContext& context, TavelApiExceptionCode code,
                              std::string reason, EventSeverity severity) {
  record_failure(context, McpException(code), std::move(reason), severity);
}

void add_listening_port(uint16_t port) {
  std::lock_guard lock(ports_mutex());
  ports().push_back(port);
}

void remove_listening_port(uint16_t port) {
  std::lock_guard lock(ports_mutex());
  auto& p = ports();
  if (auto it = std::find(p.begin(), p.end(), port); it != p.end()) p.erase(it);
}

std::vector<uint16_t> listening_ports() {
  std::lock_guard lock(ports_mutex());
  return ports();
}

bool is_own_proxy_address(const boost::asio::ip::tcp::endpoint& address) {
  if (!is_self_address(address.address())) return false;
  auto own = listening_ports();
  return std::find(own.begin(), own.end(), address.port()) != own.end();
}

}  // namespace kestro::proxy
