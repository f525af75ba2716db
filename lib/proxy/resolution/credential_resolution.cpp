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

boost::asio::awaitable<std::optional<directive::AgentProxyDirectiveFilters>> resolve_for_injection(
    ExchangeContext& context, CredentialResolving& resolver, const log::Target& log,
    ResolutionStep step) {
  if (!context.directive || !context.directive->server_workload.filters) co_return std::nullopt;
  directive::AgentProxyDirectiveFilters filters = *context.directive->server_workload.filters;
  Result<ResolvedCredentials> resolved = co_await resolver.resolve(context, std::move(filters));
  if (!resolved) {
    const Error& error = resolved.error();
    std::string text = format_error_chain(error);
    if (!step.error_log_prefix.empty()) log.error("{}{}", step.error_log_prefix, text);
    record_tavel_api_failure(context, TavelApiExceptionCode::CredentialUnavailable, std::move(text),
                             EventSeverity::Error);
    co_return std::nullopt;
  }
  if (resolved->credential_ids) context.credential_ids = std::move(resolved->credential_ids);
  co_return std::move(resolved->filters);
}

void record_injection_success(ExchangeContext& context) {
  context.outcome = EventOutcome::Modified;
  context.injection_results.push_back(true);
}

}  // namespace kestro::proxy
