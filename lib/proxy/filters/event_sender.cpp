#include "proxy/filters/event_sender.hpp"

#include "base/logging.hpp"

namespace kestro::proxy::filters {

namespace {
constexpr log::Target kLog{"kestro_proxy::protocols::shared::filters::event_sender"};
}

std::optional<boost::asio::awaitable<void>> EventSender::start(ExchangeContext& context,
                                                               WorkloadMessage&) {
  kLog.debug("EventSender filter start.");
  if (context.event.json) {
    // The context keeps its event until the next reset; the queue gets a copy of the text.
    kLog.debug("Event to log: {}", context.event.json->text);
    EventJson json = *context.event.json;
    if (!queue_->try_queue_event(json)) return send(std::move(json));
  }
  kLog.debug("EventSender filter end.");
  return std::nullopt;
}

boost::asio::awaitable<void> EventSender::send(EventJson json) {
  co_await queue_->queue_event(std::move(json));
  kLog.debug("EventSender filter end.");
}

}  // namespace kestro::proxy::filters
