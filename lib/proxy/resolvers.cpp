#include "proxy/resolvers.hpp"

#include <boost/asio/ip/address.hpp>
#include <fmt/format.h>

#include "base/logging.hpp"
#include "credentials/cache_keys.hpp"
#include "proxy/host.hpp"

namespace kestro::proxy {

namespace {

constexpr log::Target kLog{"kestro_proxy::resolvers"};

using Kind = DirectiveResolutionError::Kind;

void check_client_workload(const directive::AgentProxyDirective& directive) {
  const char* problem = nullptr;
  if (!directive.client_workload) {
    problem = "No Client Workload!";
  } else if (!directive.client_workload->id) {
    problem = "No Client Workload ID!";
  } else if (!directive.client_workload->name) {
    problem = "No Client Workload Name!";
  }
  if (!problem) return;
  kLog.error("Failed to use tenant policy: {} Context ID: {}", problem, directive.id);
  kLog.debug("Check the Agent Proxy and admin console configurations");
}

struct Gathered {
  assessment::Assessments assessments;
  credentials::AssessmentKeyForms forms;
};

boost::asio::awaitable<DirectiveResolution> fetch_and_cache_directive(
    const Gathered& gathered, const DirectiveResolver& resolver,
    const std::shared_ptr<const types::Tenancy>& tenancy,
    const directive::DirectiveRequest& request) {
  kLog.debug("Getting directive.");
  std::string request_json = request.to_json();
  std::string workload_json = assessment::WorkloadAssessment::to_json_string(gathered.assessments);
  std::string agent_json = assessment::AgentAssessment::to_json_string(gathered.assessments);
  auto answer = co_await resolver.control_plane->get_directive(
      std::move(request_json), std::move(workload_json), std::move(agent_json));
  if (!answer) {
    const auto& e = answer.error();
    if (e.kind() == controlplane::ControlPlaneClientErrorCode::PayloadParseFailure) {
      co_return std::unexpected(
          DirectiveResolutionError(Kind::CannotParseDirective, e.text().value_or("")));
    }
    co_return std::unexpected(DirectiveResolutionError(Kind::CannotGetDirective, e.message()));
  }
  check_client_workload(answer->directive);
  if (answer->ttl_secs && tenancy) {
    SystemTime now = resolver.clocks->wall_now();
    auto ttl = std::chrono::seconds(*answer->ttl_secs);
    if (now > SystemTime::max() - ttl) {
      kLog.error("Directive TTL from the backend is malformed. Skipping directive caching.");
    } else {
      std::string key = credentials::directive_cache_key(request, gathered.forms, *tenancy);
      auto guard = co_await resolver.cache->write();
      guard->insert(std::move(key), answer->directive, now + ttl);
    }
  }
  co_return std::move(answer->directive);
}

boost::asio::awaitable<DirectiveResolution> lookup_or_fetch_directive(
    const directive::DirectiveRequest& request, std::optional<TimestampedPid> process,
    const DirectiveResolver& resolver,
    const assessment::AssessmentGatheringParameters& parameters) {
  Gathered gathered;
  gathered.assessments = co_await resolver.gatherer->gather(process, nullptr, parameters);
  // The key forms are made once and serve the lookup and the insert.
  gathered.forms = credentials::AssessmentKeyForms::make(gathered.assessments);
  kLog.debug("Assessment is: {}", gathered.forms.debug_text);

  std::shared_ptr<const types::Tenancy> tenancy;
  auto known = co_await resolver.control_plane->tenancy();
  if (!known) {
    kLog.warn("Unable to determine tenancy: Skipping directive caching: {}",
              format_error_chain(known.error()));
  } else {
    tenancy = std::move(*known);
  }
  if (tenancy) {
    std::optional<directive::AgentProxyDirective> hit;
    {
      auto guard = co_await resolver.cache->read();
      std::string key = credentials::directive_cache_key(request, gathered.forms, *tenancy);
      if (const auto* cached = guard->get(key)) hit = *cached;
    }
    if (hit) co_return std::move(*hit);
  }
  auto fetched = co_await fetch_and_cache_directive(gathered, resolver, tenancy, request);
  co_return fetched;
}

}  // namespace

std::string DirectiveResolutionError::debug_string() const {
  std::string_view name;
  switch (kind_) {
    case Kind::CannotGetDirective:
      name = "CannotGetDirective";
      break;
    case Kind::CannotParseDirective:
      name = "CannotParseDirective";
      break;
    case Kind::CannotGetCredential:
      name = "CannotGetCredential";
      break;
    case Kind::DirectiveHostMismatch:
      name = "DirectiveHostMismatch";
      break;
  }
  std::string quoted;
  for (char c : message_) {
    if (c == '"' || c == '\\') quoted += '\\';
    quoted += c;
  }
  return fmt::format("{}(\"{}\")", name, quoted);
}

std::optional<std::string> validate_directive_host(
    const directive::AgentProxyDirective& directive) {
  const auto& endpoint = directive.server_workload.service_endpoint;
  if (!endpoint) return std::nullopt;
  const std::string& host = endpoint->host;
  boost::system::error_code ec;
  (void)boost::asio::ip::make_address(host, ec);
  if (!ec) return std::nullopt;
  if (host.find(':') == std::string::npos && is_valid_host_name(host)) return std::nullopt;
  std::string text = fmt::format("Invalid hostname {}", host);
  kLog.error("{}", text);
  return text;
}

std::optional<std::string> check_directive_host_match(
    const directive::AgentProxyDirective& directive, std::string_view target_host) {
  const auto& endpoint = directive.server_workload.service_endpoint;
  if (!endpoint || endpoint->host == target_host) return std::nullopt;
  return fmt::format("Directive host '{}' does not match the original host '{}'", endpoint->host,
                     target_host);
}

boost::asio::awaitable<DirectiveResolution> resolve_directive(
    const directive::DirectiveRequest& request, std::optional<TimestampedPid> process,
    const DirectiveResolver& resolver,
    const assessment::AssessmentGatheringParameters& parameters) {
  auto resolved = co_await lookup_or_fetch_directive(request, process, resolver, parameters);
  if (!resolved) co_return resolved;
  if (auto invalid = validate_directive_host(*resolved)) {
    co_return std::unexpected(
        DirectiveResolutionError(Kind::CannotParseDirective, std::move(*invalid)));
  }
  if (auto mismatch = check_directive_host_match(*resolved, request.connection_info.target_host)) {
    co_return std::unexpected(
        DirectiveResolutionError(Kind::DirectiveHostMismatch, std::move(*mismatch)));
  }
  co_return resolved;
}

}  // namespace kestro::proxy
