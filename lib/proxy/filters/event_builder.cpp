#include "proxy/filters/event_builder.hpp"

namespace kestro::proxy::filters {

// Nothing to do yet: the filter's work comes with the credential pipeline.
boost::asio::awaitable<void> EventBuilder::apply(ExchangeContext&, WorkloadMessage&) { co_return; }

}  // namespace kestro::proxy::filters
