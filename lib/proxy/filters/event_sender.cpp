#include "proxy/filters/event_sender.hpp"

#include "base/logging.hpp"

namespace kestro::proxy::filters {

namespace {
constexpr log::Target kLog{"kestro_proxy::protocols::shared::filters::event_sender"};
}

boost::asio::awaitable<void> EventSender::apply(ExchangeContext& context, WorkloadMessage&) {
  kLog.debug("EventSender filter start.");
  if (context.event) {
    // The context keeps its event until the next reset; the queue gets a copy of the text.
    kLog.debug("Event to log: {}", context.event->text);
    co_await queue_->queue_event(*context.event);
  }
  kLog.debug("EventSender filter end.");
}

}  // namespace kestro::proxy::filters
