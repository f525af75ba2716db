#include "proxy/filters/error_builder_for_error_response.hpp"

#include "base/logging.hpp"

namespace kestro::proxy::filters {

namespace {
constexpr log::Target kLog{
    "kestro_proxy::protocols::http::filters::error_builder_for_error_response"};
}

void ErrorBuilderForErrorResponse::run(ExchangeContext& context, WorkloadMessage& message) {
  kLog.debug("ErrorBuilderForErrorResponse filter start.");
  if (!message.response) return;
  const uint16_t status = message.response->head.status;
  if (status >= 400 && status <= 599) context.event.severity = EventSeverity::Error;
  kLog.debug("ErrorBuilderForErrorResponse filter end.");
}

}  // namespace kestro::proxy::filters
