#include "proxy/resolution/credential_resolution.hpp"

#include "proxy/exchange/error.hpp"
#include "proxy/exchange/mcp.hpp"

namespace kestro::proxy {

namespace {

class UnavailableResolution final : public CredentialResolving {
 public:
  boost::asio::awaitable<Result<ResolvedCredentials>> resolve(
      const ExchangeContext&, directive::AgentProxyDirectiveFilters) override {
    co_return fail(ProxyError::Start, "Credential resolution is not available.");
  }
};

}  // namespace

std::shared_ptr<CredentialResolving> unavailable_credential_resolution() {
  static const auto resolution = std::make_shared<UnavailableResolution>();
  return resolution;
}

boost::asio::awaitable<const directive::AgentProxyDirectiveFilters*> resolve_for_injection(
    ExchangeContext& context, CredentialResolving& resolver, const log::Target& log,
    ResolutionStep step) {
  ResolvedDirective& resolved = context.resolved;
  if (!resolved.directive || !resolved.directive->server_workload.filters) co_return nullptr;
  if (!resolved.credentials) {
    // The directive stays alive across the wait even if the context's pointer is replaced.
    std::shared_ptr<const directive::AgentProxyDirective> directive = resolved.directive;
    Result<ResolvedCredentials> answer =
        co_await resolver.resolve(context, *directive->server_workload.filters);
    if (answer) {
      if (answer->credential_ids) resolved.credential_ids = std::move(answer->credential_ids);
      resolved.credentials.emplace(std::move(answer->filters));
    } else {
      resolved.credentials.emplace(std::unexpected(std::move(answer.error())));
    }
  }
  const Result<directive::AgentProxyDirectiveFilters>& filters = *resolved.credentials;
  if (!filters) {
    std::string text = format_error_chain(filters.error());
    if (!step.error_log_prefix.empty()) log.error("{}{}", step.error_log_prefix, text);
    record_tavel_api_failure(context, TavelApiExceptionCode::CredentialUnavailable, std::move(text),
                             EventSeverity::Error);
    co_return nullptr;
  }
  co_return &*filters;
}

void record_injection_success(ExchangeContext& context) {
  context.event.outcome = EventOutcome::Modified;
  context.event.injection_results.push_back(true);
}

}  // namespace kestro::proxy
