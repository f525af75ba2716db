#include "proxy/filters/event_builder.hpp"

#include "base/logging.hpp"
#include "proxy/events/access_event.hpp"

namespace kestro::proxy::filters {

namespace {
constexpr log::Target kLog{"kestro_proxy::protocols::http::filters::events_builder"};
}

void EventBuilder::run(ExchangeContext& context, WorkloadMessage& message) {
  kLog.debug("EventBuilder filter start.");
  if (side_ == ChainSide::Request && message.request) {
    context.event.json.emplace();
    append_request_event(context.event.json->text, context, *clocks_);
  } else if (side_ == ChainSide::Response && message.response) {
    context.event.json.emplace();
    append_response_event(context.event.json->text, context, message.response->head, *clocks_);
  }
  kLog.debug("EventBuilder filter end.");
}

}  // namespace kestro::proxy::filters
