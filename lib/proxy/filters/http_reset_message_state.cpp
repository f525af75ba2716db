#include "proxy/filters/http_reset_message_state.hpp"

namespace kestro::proxy::filters {

namespace {
// It acts also when the request or the response is absent.
constexpr FilterEntry kEntry{
    .log_name = "HttpResetMessageState",
    .log = log::Target{"kestro_proxy::protocols::http::filters::http_reset_message_state"}};

struct SavedFailure {
  std::optional<std::string> reason;
  EventSeverity severity;
  EventOutcome outcome;
  std::optional<McpException> exception;
};
}  // namespace

void reset_message_state(ExchangeContext& context) {
  context.event.reason_override.reset();
  context.event.reason.reset();
  context.event.outcome = EventOutcome::Passthrough;
  context.event.severity = EventSeverity::Info;
  context.event.json.reset();
  context.event.injection_results.clear();
}

const FilterEntry& HttpResetMessageState::entry() const noexcept { return kEntry; }

Finish HttpResetMessageState::run(ExchangeContext& context, WorkloadMessage&) {
  std::optional<SavedFailure> saved;
  if (side_ == ChainSide::Response && context.event.answered_by_proxy) {
    saved = SavedFailure{context.event.reason, context.event.severity, context.event.outcome,
                         context.event.mcp ? context.event.mcp->exception : std::nullopt};
  }
  reset_message_state(context);
  context.event.answered_by_proxy = false;
  if (context.event.mcp) context.event.mcp->exception.reset();
  if (saved) {
    context.event.answered_by_proxy = true;
    context.event.reason = std::move(saved->reason);
    context.event.severity = saved->severity;
    context.event.outcome = saved->outcome;
    if (context.event.mcp) context.event.mcp->exception = saved->exception;
  }
  return Finish::Completed;
}

}  // namespace kestro::proxy::filters
