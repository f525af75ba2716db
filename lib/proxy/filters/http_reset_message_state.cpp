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
  context.reason_override.reset();
  context.reason.reset();
  context.outcome = EventOutcome::Passthrough;
  context.severity = EventSeverity::Info;
  context.event.reset();
  context.injection_results.clear();
}

void HttpResetMessageState::run(ExchangeContext& context, WorkloadMessage&) {
  kLog.debug("HttpResetMessageState filter start.");
  std::optional<SavedFailure> saved;
  if (side_ == ChainSide::Response && context.answered_by_proxy) {
    saved = SavedFailure{context.reason, context.severity, context.outcome,
                         context.mcp ? context.mcp->exception : std::nullopt};
  }
  reset_message_state(context);
  context.answered_by_proxy = false;
  if (context.mcp) context.mcp->exception.reset();
  if (saved) {
    context.answered_by_proxy = true;
    context.reason = std::move(saved->reason);
    context.severity = saved->severity;
    context.outcome = saved->outcome;
    if (context.mcp) context.mcp->exception = saved->exception;
  }
  kLog.debug("HttpResetMessageState filter end.");
}

}  // namespace kestro::proxy::filters
