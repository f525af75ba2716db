#include "proxy/filters/event_sender.hpp"

#include "base/logging.hpp"

namespace kestro::proxy::filters {

namespace {
constexpr log::Target kLog{"kestro_proxy::protocols::shared::filters::event_sender"};
constexpr FilterEntry kEntry{.log_name = "EventSender", .log = kLog};
}  // namespace

const FilterEntry& EventSender::entry() const noexcept { return kEntry; }

Started EventSender::start(ExchangeContext& context, WorkloadMessage&) {
  if (context.event.json) {
    // The context keeps its event until the next reset; the queue gets a copy of the text.
    kLog.debug("Event to log: {}", context.event.json->text);
    EventJson json = *context.event.json;
    if (!queue_->try_queue_event(json)) return send(std::move(json));
  }
  return Finish::Completed;
}

boost::asio::awaitable<Finish> EventSender::send(EventJson json) {
  co_await queue_->queue_event(std::move(json));
  co_return Finish::Completed;
}

}  // namespace kestro::proxy::filters
