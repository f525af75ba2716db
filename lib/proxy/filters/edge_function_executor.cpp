#include "proxy/filters/edge_function_executor.hpp"

namespace kestro::proxy::filters {

// Nothing to do yet: the filter's work comes with the credential pipeline.
boost::asio::awaitable<void> EdgeFunctionExecutor::apply(ExchangeContext&, WorkloadMessage&) { co_return; }

}  // namespace kestro::proxy::filters
