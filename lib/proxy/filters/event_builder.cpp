#include "proxy/filters/event_builder.hpp"

#include "base/logging.hpp"
#include "proxy/access_event.hpp"

namespace kestro::proxy::filters {

namespace {
constexpr log::Target kLog{"kestro_proxy::protocols::http::filters::events_builder"};
}

void EventBuilder::run(ExchangeContext& context, WorkloadMessage& message) {
  kLog.debug("EventBuilder filter start.");
  if (side_ == ChainSide::Request && message.request) {
    std::vector<json::JsonValue> application;
    application.push_back(request_application(context));
    // The request entered the chain at its captured time; without one, now.
    std::optional<std::string> timestamp;
    if (!context.request_timestamp.empty()) timestamp = context.request_timestamp;
    context.event = build_access_event(event_facts(context), *clocks_, std::move(timestamp),
                                       EventDirection::Request, context.severity,
                                       std::move(application), std::nullopt);
  } else if (side_ == ChainSide::Response && message.response) {
    std::vector<json::JsonValue> application;
    application.push_back(response_application(context, message.response->head));
    context.event = build_access_event(event_facts(context), *clocks_, std::nullopt,
                                       EventDirection::Response, context.severity,
                                       std::move(application), std::nullopt);
  }
  kLog.debug("EventBuilder filter end.");
}

}  // namespace kestro::proxy::filters
