#include "proxy/filters/destination_setter.hpp"

namespace kestro::proxy::filters {

// Nothing to do yet: the filter's work comes with the credential pipeline.
boost::asio::awaitable<void> DestinationSetter::apply(ExchangeContext&, WorkloadMessage&) { co_return; }

}  // namespace kestro::proxy::filters
