#include "proxy/filters/error_builder_for_error_response.hpp"

namespace kestro::proxy::filters {

namespace {
constexpr FilterEntry kEntry{
    .log_name = "ErrorBuilderForErrorResponse",
    .log = log::Target{"kestro_proxy::protocols::http::filters::error_builder_for_error_response"},
    .response = needed()};
}  // namespace

const FilterEntry& ErrorBuilderForErrorResponse::entry() const noexcept { return kEntry; }

Finish ErrorBuilderForErrorResponse::run(ExchangeContext& context, WorkloadMessage& message) {
  const uint16_t status = message.response->head.status;
  if (status >= 400 && status <= 599) context.event.severity = EventSeverity::Error;
  return Finish::Completed;
}

}  // namespace kestro::proxy::filters
