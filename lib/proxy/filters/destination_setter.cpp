#include "proxy/filters/destination_setter.hpp"

#include <algorithm>

#include <boost/asio/ip/address.hpp>
#include <fmt/format.h>

#include "base/ascii.hpp"
#include "base/logging.hpp"
#include "proxy/exchange/host.hpp"

namespace kestro::proxy::filters {

namespace {

constexpr log::Target kLog{"kestro_proxy::protocols::http::filters::destination_setter"};
constexpr FilterEntry kEntry{.log_name = "DestinationSetter", .log = kLog, .request = needed()};

bool is_ipv6_text(std::string_view host) {
  if (host.find(':') == std::string_view::npos) return false;  // no IPv6 text lacks one
  boost::system::error_code ec;
  auto address = boost::asio::ip::make_address(std::string(host), ec);
  return !ec && address.is_v6();
}

}  // namespace

const FilterEntry& DestinationSetter::entry() const noexcept { return kEntry; }

Finish DestinationSetter::run(ExchangeContext& context, WorkloadMessage& message) {
  http::RequestHead& head = message.request->head;
  auto host_value = head.headers.first("host");
  if (!host_value) return Finish::Stopped;  // HostHeaderChecker has answered such a request
  std::string host_text(*host_value);

  std::string scheme;
  std::string host;
  uint16_t port = 0;
  if (context.tunnel) {
    // A decrypted tunnel's requests go to the CONNECT host and port, over TLS, whatever the
    // request names (HostHeaderChecker has refused a Host naming another host).
    scheme = "https";
    std::string_view tunnel_host = context.tunnel->host;
    if (tunnel_host.size() > 2 && tunnel_host.front() == '[') {
      tunnel_host = tunnel_host.substr(1, tunnel_host.size() - 2);
    }
    host = tunnel_host;
    port = context.tunnel->port;
  } else {
    scheme = head.uri.scheme();
    if (scheme.empty()) {
      scheme = "http";
      kLog.warn("Unable to get a URI scheme from the request. Defaulting to: {}.", scheme);
    }
    std::optional<uint16_t> uri_port;
    if (!head.uri.authority().empty()) {
      const auto& parsed = context.parsed_host(head.uri.host_and_port());
      if (parsed) uri_port = parsed->port;
    }
    auto default_port = [&]() -> uint16_t {
      if (uri_port) return *uri_port;
      if (scheme == "http") return 80;
      if (scheme == "https") return 443;
      kLog.warn("Scheme other than HTTP or HTTPS found: {}", scheme);
      return 80;
    };
    std::optional<ParsedHost> named;
    if (const auto& parsed = context.parsed_host(host_text)) {
      named = *parsed;
    } else {
      // A host outside the host rule (an underscore, a trailing dot) is forwarded as named; such
      // a request has no directive, so it carries no credential.
      named = split_host_and_port(host_text);
    }
    if (named) {
      host = std::move(named->host);
      port = named->port ? *named->port : default_port();
    } else {
      host = host_text;
      port = default_port();
    }
  }
  if (context.resolved.directive) {
    const auto& endpoint = context.resolved.directive->server_workload.service_endpoint;
    if (endpoint && !endpoint->host.empty()) {
      if (context.tunnel && !endpoint->tls) {
        // The tool asked for TLS: its request, and the credential the directive adds, must not
        // travel in the clear.
        kLog.error(
            "The directive's service endpoint does not use TLS; a request received over "
            "TLS is not forwarded in the clear.");
        context.event.reason = std::string(kCleartextEndpointReason);
        context.event.severity = EventSeverity::Error;
        respond_with_status(502, {}, context, message);
        return Finish::Stopped;
      }
      scheme = endpoint->tls ? "https" : "http";
      port = endpoint->port;
    }
  }
  const bool v6 = is_ipv6_text(host);
  std::string authority;
  if (v6) authority.push_back('[');
  authority.append(host);
  if (v6) authority.push_back(']');
  authority.push_back(':');
  authority.append(std::to_string(port));
  std::string_view path_and_query = head.uri.path_and_query();
  Result<http::RequestUri> uri = std::unexpected(Error(std::string()));
  // A host that holds ':' other than an IPv6 address would make the port ambiguous.
  if (!host.empty() && ascii::is_visible(host) && (v6 || host.find(':') == std::string::npos)) {
    uri = http::RequestUri::from_parts(scheme, authority, path_and_query);
  }
  if (!uri) {
    // A Host value from which no URI can be made: the exchange cannot be forwarded.
    kLog.error("Unable to build the destination URI from the Host header.");
    context.event.reason = "Kestro: Unable to build the destination URI from the Host header.";
    context.event.severity = EventSeverity::Error;
    respond_with_status(400, {}, context, message);
    return Finish::Stopped;
  }
  head.uri = std::move(*uri);
  if (log::enabled(log::Level::Debug)) {
    kLog.debug("Updated Destination URI: {}", rebuild_request_uri(head.uri).to_string());
  }
  return Finish::Completed;
}

}  // namespace kestro::proxy::filters
