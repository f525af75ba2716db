#include "proxy/filters/headers_injector.hpp"

namespace kestro::proxy::filters {

// Nothing to do yet: the filter's work comes with the credential pipeline.
boost::asio::awaitable<void> HeadersInjector::apply(ExchangeContext&, WorkloadMessage&) { co_return; }

}  // namespace kestro::proxy::filters
