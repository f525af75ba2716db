#include "proxy/filters/query_parameters_injector.hpp"

#include <unordered_map>

#include <fmt/format.h>

#include "base/logging.hpp"
#include "proxy/filters/http_inject.hpp"
#include "url/percent.hpp"
#include "url/url.hpp"

namespace kestro::proxy::filters {

namespace {
constexpr log::Target kLog{"kestro_proxy::protocols::http::filters::query_parameters_injector"};
// The request is looked for only after the directive's query injection (its line comes first).
constexpr FilterEntry kEntry{
    .log_name = "QueryParametersInjector", .log = kLog, .directive = needed()};
}  // namespace

const FilterEntry& QueryParametersInjector::entry() const noexcept { return kEntry; }

Started QueryParametersInjector::start(ExchangeContext& context, WorkloadMessage& message) {
  // The exchanges with nothing for this filter end here, without a coroutine.
  const auto* inject = http_inject_of(context.resolved.directive->server_workload.filters);
  if (!inject || inject->query_param_filters.empty()) {
    kLog.debug("No HTTP query parameter injection in the directive.");
    return Finish::Stopped;
  }
  if (!message.request) return Finish::Stopped;
  return work(context, message);
}

boost::asio::awaitable<Finish> QueryParametersInjector::work(ExchangeContext& context,
                                                             WorkloadMessage& message) {
  // `start` has seen a request and the directive's query injection.
  auto resolved = co_await resolve_for_injection(context, *credentials_, kLog, {});
  if (!resolved) co_return Finish::Stopped;
  const auto* resolved_inject = http_inject_of(*resolved);
  if (!resolved_inject) co_return Finish::Stopped;

  std::vector<const types::QueryParamFilter*> filters;
  for (const auto& filter : resolved_inject->query_param_filters) {
    if (filter.action == types::InjectAction::Replace) filters.push_back(&filter);
  }
  if (!filters.empty()) {
    http::RequestHead& head = message.request->head;
    auto url = url::Url::parse(head.uri.to_string());
    if (!url) {
      std::string text =
          fmt::format("Could not parse URL for query replacement: {}", url.error().message());
      kLog.error("{}", text);
      record_event_failure(context, AccessPolicyExceptionCode::CredentialNotApplicable,
                           std::move(text), EventSeverity::Error);
    } else {
      // Existing pairs: the value of a name's last occurrence, in the order names first appear.
      std::vector<url::FormPair> existing;
      std::unordered_map<std::string, size_t> index;
      if (url->query()) {
        for (auto& [name, value] : url::parse_form_urlencoded(*url->query())) {
          auto [it, inserted] = index.try_emplace(name, existing.size());
          if (inserted) {
            existing.emplace_back(std::move(name), std::move(value));
          } else {
            existing[it->second].second = std::move(value);
          }
        }
      }
      url->clear_query();
      for (const auto* filter : filters) {
        url->append_form_pair(filter->param_name, filter->param_value);
        index.erase(filter->param_name);
      }
      for (const auto& [name, value] : existing) {
        if (index.contains(name)) url->append_form_pair(name, value);
      }
      auto uri = http::RequestUri::parse(url->href());
      if (!uri) {
        std::string text =
            fmt::format("Error replacing query parameters: {}", uri.error().message());
        kLog.error("{}", text);
        record_event_failure(context, AccessPolicyExceptionCode::CredentialNotApplicable,
                             std::move(text), EventSeverity::Error);
      } else {
        kLog.info("Replacing URI Query Parameters for {}",
                  rebuild_request_uri(head.uri).to_string());
        head.uri = std::move(*uri);
        record_injection_success(context);
      }
    }
  }
  co_return Finish::Completed;
}

}  // namespace kestro::proxy::filters
