#include "proxy/filters/http_reset_message_state.hpp"

#include "base/logging.hpp"

namespace kestro::proxy::filters {

namespace {
constexpr log::Target kLog{"kestro_proxy::protocols::http::filters::http_reset_message_state"};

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

void HttpResetMessageState::run(ExchangeContext& context, WorkloadMessage&) {
  kLog.debug("HttpResetMessageState filter start.");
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
  kLog.debug("HttpResetMessageState filter end.");
}

}  // namespace kestro::proxy::filters
