#include "proxy/filters/headers_injector.hpp"

#include <algorithm>
#include <span>

#include <fmt/format.h>

#include "base/logging.hpp"
#include "proxy/filters/http_inject.hpp"
#include "http/headers.hpp"
#include "types/inject_filters.hpp"

namespace kestro::proxy::filters {

namespace {

constexpr log::Target kLog{"kestro_proxy::protocols::http::filters::headers_injector"};

// Why the filter cannot be applied, or nothing. The header check of the inject filters comes
// first (it refuses names that are not tokens and values that would split the message); the
// value must then hold no control character at all.
std::optional<std::string_view> header_filter_problem(const types::HeaderFilter& filter) {
  if (!http::is_token(filter.field_name)) return "invalid HTTP header name";
  if (filter.action == types::InjectAction::Replace) {
    auto checked = types::check_header_injection(std::span<const types::HeaderFilter>(&filter, 1));
    if (!checked || !http::is_field_value(filter.field_value)) {
      return "failed to parse header value";
    }
  }
  return std::nullopt;
}

}  // namespace

std::optional<boost::asio::awaitable<void>> HeadersInjector::start(ExchangeContext& context,
                                                                   WorkloadMessage& message) {
  // The exchanges with nothing for this filter end here, without a coroutine.
  if (!message.request || !context.resolved.directive) {
    kLog.debug("HeadersInjector filter start.");
    return std::nullopt;
  }
  return work(context, message);
}

boost::asio::awaitable<void> HeadersInjector::work(ExchangeContext& context,
                                                   WorkloadMessage& message) {
  kLog.debug("HeadersInjector filter start.");
  if (!message.request || !context.resolved.directive) co_return;
  const auto* inject = http_inject_of(context.resolved.directive->server_workload.filters);
  if (!inject || inject->header_filters.empty()) {
    kLog.debug("No HTTP Headers injection in the directive.");
    co_return;
  }
  auto resolved = co_await resolve_for_injection(
      context, *credentials_, kLog, {.error_log_prefix = "Resolve variables failed: "});
  if (!resolved) co_return;
  const auto* resolved_inject = http_inject_of(*resolved);
  if (!resolved_inject) co_return;

  http::HeaderMap& headers = message.request->head.headers;
  std::vector<std::string> failures;
  bool changed = false;
  for (const types::HeaderFilter& filter : resolved_inject->header_filters) {
    auto problem = header_filter_problem(filter);
    if (!problem) {
      if (filter.action == types::InjectAction::Delete) {
        changed = headers.remove(filter.field_name) > 0 || changed;
        continue;
      }
      // Injected values are credentials: marked sensitive so no debug rendering shows them.
      if (auto set = headers.set(filter.field_name, filter.field_value, true); set) {
        changed = true;
        continue;
      }
      problem = "failed to parse header value";
    }
    std::string text = fmt::format("Failed to inject header {}: {}", filter.field_name, *problem);
    kLog.error("{}", text);
    failures.push_back(std::move(text));
  }
  if (changed) context.event.outcome = EventOutcome::Modified;
  if (!failures.empty()) {
    std::string reason;
    for (const auto& f : failures) {
      if (!reason.empty()) reason += "; ";
      reason += f;
    }
    record_event_failure(context, AccessPolicyExceptionCode::CredentialNotApplicable,
                         std::move(reason), EventSeverity::Error);
  } else {
    context.event.injection_results.push_back(true);
  }
  kLog.debug("HeadersInjector filter end.");
}

}  // namespace kestro::proxy::filters
