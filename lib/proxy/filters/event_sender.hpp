#pragma once
// Request filter 18 and response filter 6: queues the built access event as its JSON text. Both
// chains' instances hand to the same queue; a full queue drops the event, the exchange goes on.

#include <memory>

#include "proxy/events/event_queue.hpp"
#include "proxy/exchange/filter.hpp"

namespace kestro::proxy::filters {

class EventSender final : public Filter {
 public:
  explicit EventSender(std::shared_ptr<EventQueuing> queue) : queue_(std::move(queue)) {}
  std::string_view name() const noexcept override { return "EventSender"; }
  const FilterEntry& entry() const noexcept override;
  Started start(ExchangeContext& context, WorkloadMessage& message) override;

 private:
  boost::asio::awaitable<Finish> send(EventJson json);
  std::shared_ptr<EventQueuing> queue_;
};

}  // namespace kestro::proxy::filters
