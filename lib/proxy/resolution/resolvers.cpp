#include "proxy/resolution/resolvers.hpp"

#include <boost/asio/ip/address.hpp>
#include <fmt/format.h>

#include "assessment/diagnostic.hpp"
#include "base/logging.hpp"
#include "credentials/cache_keys.hpp"
#include "proxy/exchange/error.hpp"
#include "proxy/exchange/host.hpp"

namespace kestro::proxy {

namespace {

constexpr log::Target kLog{"kestro_proxy::resolvers"};

std::optional<TimestampedPid> client_process(const ExchangeContext& context) {
  return context.connection_info ? context.connection_info->process : std::nullopt;
}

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

// The control plane's failure as the resolver's answer: its message (the text shown) and its
// causes under `code`.
Error as_directive_error(DirectiveError code, const Error& failure) {
  std::shared_ptr<const Error> cause;
  if (failure.cause()) cause = std::make_shared<const Error>(*failure.cause());
  return Error(code, failure.message(), std::move(cause));
}

boost::asio::awaitable<Result<credentials::SharedDirective>> fetch_and_cache_directive(
    const credentials::GatheredAssessments& gathered, const DirectiveResolver& resolver,
    const std::shared_ptr<const types::Tenancy>& tenancy,
    const directive::DirectiveRequest& request) {
  kLog.debug("Getting directive.");
  std::string request_json = request.to_json();
  std::string workload_json = assessment::WorkloadAssessment::to_json_string(gathered.assessments);
  std::string agent_json = assessment::AgentAssessment::to_json_string(gathered.assessments);
  auto answer = co_await resolver.control_plane->get_directive(
      std::move(request_json), std::move(workload_json), std::move(agent_json));
  if (!answer) {
    const Error& e = answer.error();
    if (e.is(controlplane::ControlPlaneClientError::Kind::PayloadParseFailure) && e.cause()) {
      // The reader's own message is the one shown.
      co_return std::unexpected(
          as_directive_error(DirectiveError::CannotParseDirective, *e.cause()));
    }
    co_return std::unexpected(as_directive_error(DirectiveError::CannotGetDirective, e));
  }
  check_client_workload(answer->directive);
  auto fetched =
      std::make_shared<const directive::AgentProxyDirective>(std::move(answer->directive));
  if (answer->ttl_secs && tenancy) {
    SystemTime now = resolver.clocks->wall_now();
    auto ttl = std::chrono::seconds(*answer->ttl_secs);
    if (now > SystemTime::max() - ttl) {
      kLog.error("Directive TTL from the backend is malformed. Skipping directive caching.");
    } else {
      std::string key = credentials::directive_cache_key(request, gathered, *tenancy);
      auto guard = co_await resolver.cache->write();
      guard->insert(std::move(key), fetched, now + ttl);
    }
  }
  co_return fetched;
}

boost::asio::awaitable<Result<credentials::SharedDirective>> lookup_or_fetch_directive(
    const directive::DirectiveRequest& request, const credentials::GatheredAssessments& gathered,
    const DirectiveResolver& resolver) {
  if (log::enabled(log::Level::Debug))
    kLog.debug("Assessment is: {}", assessment::diagnostic_text(gathered.assessments));

  std::shared_ptr<const types::Tenancy> tenancy;
  auto known = co_await resolver.control_plane->tenancy();
  if (!known) {
    kLog.warn("Unable to determine tenancy: Skipping directive caching: {}",
              format_error_chain(known.error()));
  } else {
    tenancy = std::move(*known);
  }
  if (tenancy) {
    credentials::SharedDirective hit;
    std::string key = credentials::directive_cache_key(request, gathered, *tenancy);
    {
      auto guard = co_await resolver.cache->read();
      if (const auto* cached = guard->get(key)) hit = *cached;
    }
    if (hit) co_return hit;
  }
  auto fetched = co_await fetch_and_cache_directive(gathered, resolver, tenancy, request);
  co_return fetched;
}

}  // namespace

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

boost::asio::awaitable<Result<credentials::SharedDirective>> resolve_directive(
    const directive::DirectiveRequest& request, std::optional<TimestampedPid> process,
    const DirectiveResolver& resolver, const assessment::AssessmentGatheringParameters& parameters,
    credentials::SharedAssessments* gathered_out) {
  // The key forms come with the set: they serve the lookup and the insert.
  credentials::SharedAssessments gathered =
      co_await resolver.gatherer->gather(process, nullptr, parameters);
  if (gathered_out) *gathered_out = gathered;
  auto resolved = co_await lookup_or_fetch_directive(request, *gathered, resolver);
  if (!resolved) co_return resolved;
  if (auto invalid = validate_directive_host(**resolved)) {
    co_return fail(DirectiveError::CannotParseDirective, std::move(*invalid));
  }
  if (auto mismatch = check_directive_host_match(**resolved, request.connection_info.target_host)) {
    co_return fail(DirectiveError::DirectiveHostMismatch, std::move(*mismatch));
  }
  co_return resolved;
}

boost::asio::awaitable<Result<directive::AgentProxyDirective>> ControlPlaneDirectives::resolve(
    ExchangeContext& context, const directive::DirectiveRequest& request) {
  auto resolved = co_await resolve_directive(request, client_process(context), resolver_,
                                             parameters_, &context.resolved.assessments);
  if (!resolved) co_return pass_error(resolved);
  co_return **resolved;
}

boost::asio::awaitable<Result<ResolvedCredentials>> ControlPlaneCredentials::resolve(
    const ExchangeContext& context, directive::AgentProxyDirectiveFilters filters) {
  if (!context.resolved.directive || !context.resolved.request) {
    co_return fail(ProxyError::Start, "Credential resolution needs the exchange's directive.");
  }
  std::shared_ptr<const directive::AgentProxyDirective> directive = context.resolved.directive;
  std::shared_ptr<const directive::DirectiveRequest> request = context.resolved.request;
  std::shared_ptr<AssessmentGathering> gatherer = gatherer_;
  std::optional<TimestampedPid> process = client_process(context);
  const assessment::AssessmentGatheringParameters* parameters = &parameters_;
  credentials::SharedAssessments exchange_set = context.resolved.assessments;
  // The exchange's directive resolution gathered them already, unless the directive's collect
  // requests ask for more than it gathered.
  credentials::AssessmentGathering gather =
      [gatherer, process, parameters, exchange_set](const directive::AgentProxyDirective& served)
      -> boost::asio::awaitable<credentials::SharedAssessments> {
    const auto* collect_requests = agent_collect_requests(served);
    if (exchange_set && !assessment::collect_requests_extend_gathering(collect_requests))
      co_return exchange_set;
    co_return co_await gatherer->gather(process, collect_requests, *parameters);
  };
  auto resolved = co_await credentials::gather_and_resolve_credentials(
      std::move(directive), std::move(request), sources_, context.collected_data,
      std::move(filters), gather);
  if (!resolved) co_return pass_error(resolved);
  co_return ResolvedCredentials{std::move(resolved->filters),
                                std::move(resolved->authorization_chain)};
}

}  // namespace kestro::proxy
