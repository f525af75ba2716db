#include "proxy/filters/event_builder.hpp"

#include "proxy/events/access_event.hpp"

namespace kestro::proxy::filters {

namespace {
constexpr FilterEntry kEntry{
    .log_name = "EventBuilder",
    .log = log::Target{"kestro_proxy::protocols::http::filters::events_builder"}};
}  // namespace

const FilterEntry& EventBuilder::entry() const noexcept { return kEntry; }

Finish EventBuilder::run(ExchangeContext& context, WorkloadMessage& message) {
  if (side_ == ChainSide::Request && message.request) {
    context.event.json.emplace();
    append_request_event(context.event.json->text, context, *clocks_);
  } else if (side_ == ChainSide::Response && message.response) {
    context.event.json.emplace();
    append_response_event(context.event.json->text, context, message.response->head, *clocks_);
  }
  return Finish::Completed;  // also when nothing was built
}

}  // namespace kestro::proxy::filters
