#include "proxy/filters/headers_injector.hpp"

#include <algorithm>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "base/logging.hpp"
#include "proxy/filters/http_inject.hpp"
#include "http/header_edits.hpp"
#include "http/headers.hpp"
#include "types/inject_filters.hpp"

namespace kestro::proxy::filters {

namespace {

constexpr log::Target kLog{"kestro_proxy::protocols::http::filters::headers_injector"};
constexpr FilterEntry kEntry{
    .log_name = "HeadersInjector", .log = kLog, .request = needed(), .directive = needed()};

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

const FilterEntry& HeadersInjector::entry() const noexcept { return kEntry; }

Started HeadersInjector::start(ExchangeContext& context, WorkloadMessage& message) {
  // The exchanges with nothing for this filter end here, without a coroutine.
  const auto* inject = http_inject_of(context.resolved.directive->server_workload.filters);
  if (!inject || inject->header_filters.empty()) {
    kLog.debug("No HTTP Headers injection in the directive.");
    return Finish::Stopped;
  }
  return work(context, message);
}

boost::asio::awaitable<Finish> HeadersInjector::work(ExchangeContext& context,
                                                     WorkloadMessage& message) {
  // `start` has seen a request and the directive's header injection.
  auto resolved = co_await resolve_for_injection(
      context, *credentials_, kLog, {.error_log_prefix = "Resolve variables failed: "});
  if (!resolved) co_return Finish::Stopped;
  const auto* resolved_inject = http_inject_of(*resolved);
  if (!resolved_inject) co_return Finish::Stopped;

  // Every filter that passes its checks becomes one edit of a single batch: the request's
  // headers are gone over once for all of them, not once per filter.
  const auto& filters = resolved_inject->header_filters;
  std::vector<std::optional<std::string_view>> problems(filters.size());
  std::vector<http::HeaderEdit> edits;
  std::vector<size_t> edit_of(filters.size(), 0);
  edits.reserve(filters.size());
  for (size_t i = 0; i < filters.size(); ++i) {
    const types::HeaderFilter& filter = filters[i];
    problems[i] = header_filter_problem(filter);
    if (problems[i]) continue;
    edit_of[i] = edits.size();
    // Injected values are credentials: marked sensitive so no debug rendering shows them.
    edits.push_back({.name = filter.field_name,
                     .value = filter.field_value,
                     .remove = filter.action == types::InjectAction::Delete,
                     .sensitive = true});
  }
  const std::vector<Result<bool>> applied =
      http::apply_header_edits(message.request->head.headers, edits);
  std::vector<std::string> failures;
  bool changed = false;
  for (size_t i = 0; i < filters.size(); ++i) {
    std::optional<std::string_view> problem = problems[i];
    if (!problem) {
      const Result<bool>& result = applied[edit_of[i]];
      if (result) {
        changed = *result || changed;
        continue;
      }
      problem = "failed to parse header value";
    }
    std::string text =
        fmt::format("Failed to inject header {}: {}", filters[i].field_name, *problem);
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
  co_return Finish::Completed;
}

}  // namespace kestro::proxy::filters
