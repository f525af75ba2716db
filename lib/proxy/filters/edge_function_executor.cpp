#include "proxy/filters/edge_function_executor.hpp"

#include <variant>

#include "base/logging.hpp"
#include "types/template_variables.hpp"

namespace kestro::proxy::filters {

namespace {

constexpr log::Target kLog{"kestro_proxy::protocols::shared::filters::edge_function_executor"};
constexpr FilterEntry kEntry{
    .log_name = kEdgeFunctionExecutorName,
    .log = kLog,
    .directive = needed("EdgeFunctionExecutor (HTTP context) - no directive in context, ending "
                        "filter.")};

// The output variables of a function (one per field template; none for a template without a
// variable), or nothing when the function is always run.
std::optional<std::vector<std::optional<std::string_view>>> output_variables(
    const directive::EdgeFunction& function) {
  std::vector<std::optional<std::string_view>> out;
  if (const auto* encode = std::get_if<directive::EncodeFunction>(&function.function)) {
    out.push_back(types::find_template_variable(encode->field_template));
    return out;
  }
  const auto& credential = std::get<directive::CredentialFunction>(function.function);
  if (credential.response_query.empty()) return std::nullopt;
  for (const types::ResponseQuery& q : credential.response_query) {
    out.push_back(types::find_template_variable(q.field_template));
  }
  return out;
}

}  // namespace

boost::asio::awaitable<bool> EdgeFunctionExecutor::is_cached(
    const directive::AgentProxyDirective& directive, const directive::EdgeFunction& function,
    const assessment::Assessments& assessments, const ExchangeContext& context) {
  auto variables = output_variables(function);
  if (!variables) co_return false;
  // One key for all the lookups of this function; the shared lock only for the lookups.
  const credentials::CredentialsCacheKey key(directive.id, assessments, context.collected_data);
  auto cache = co_await cache_->read();
  for (const auto& variable : *variables) {
    if (!variable) co_return false;
    if (cache->find(credentials::CredentialsLookup{&key, *variable}) == nullptr) co_return false;
  }
  co_return true;
}

const FilterEntry& EdgeFunctionExecutor::entry() const noexcept { return kEntry; }

Started EdgeFunctionExecutor::start(ExchangeContext& context, WorkloadMessage&) {
  // The exchanges with nothing for this filter end here, without a coroutine.
  const auto& functions = context.resolved.directive->edge_functions;
  if (!functions || functions->empty()) {
    kLog.debug("{} - no edge functions to process, ending filter.", kEdgeFunctionExecutorName);
    return Finish::Stopped;
  }
  return work(context);
}

boost::asio::awaitable<Finish> EdgeFunctionExecutor::work(ExchangeContext& context) {
  const std::string_view name = kEdgeFunctionExecutorName;
  // `start` has seen the directive's edge functions.
  const directive::AgentProxyDirective& directive = *context.resolved.directive;
  if (!context.resolved.request) {
    kLog.debug("{} - no directive request in context, ending filter.", name);
    co_return Finish::Stopped;
  }
  if (!runner_ || !cache_) {
    kLog.debug("{} - no control plane client in context, ending filter.", name);
    co_return Finish::Stopped;
  }
  const assessment::Assessments assessments = co_await runner_->gather_assessments(context);
  for (const directive::EdgeFunction& function : *directive.edge_functions) {
    const bool cached = co_await is_cached(directive, function, assessments, context);
    if (cached) {
      kLog.debug("{} - edge function result is cached, skipping execution", name);
      continue;
    }
    Status ran = co_await runner_->run(function, context, assessments, cache_);
    if (!ran) {
      std::string text = format_error_chain(ran.error());
      kLog.error("Error executing edge function ({}): {}", function.text(), text);
      context.event.reason = std::move(text);
      context.event.severity = EventSeverity::Error;
      co_return Finish::Stopped;
    }
  }
  co_return Finish::Completed;
}

}  // namespace kestro::proxy::filters
