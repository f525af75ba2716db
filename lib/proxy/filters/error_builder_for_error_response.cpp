#include "proxy/filters/error_builder_for_error_response.hpp"

namespace kestro::proxy::filters {

// Nothing to do yet: the filter's work comes with the credential pipeline.
boost::asio::awaitable<void> ErrorBuilderForErrorResponse::apply(ExchangeContext&, WorkloadMessage&) { co_return; }

}  // namespace kestro::proxy::filters
