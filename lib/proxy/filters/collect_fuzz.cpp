// What the data collector and the event builder read from a client's or a server's message: an
// `Authorization`-style header or an `X-Amz-Credential` query parameter for the access key id,
// and response headers for the event. Never crashes; an access key id found is upper-case
// letters and digits only; the event's header values are masked or plain visible ASCII.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "base/ascii.hpp"
#include "base/logging.hpp"
#include "proxy/events/access_event.hpp"
#include "proxy/filters/http_data_collector.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace kestro;
  std::string_view text(reinterpret_cast<const char*>(data), size);
  // First byte: 0 reads the text as a header value, anything else as a query.
  if (text.empty()) return 0;
  const bool as_header = text[0] == 0;
  text.remove_prefix(1);

  http::RequestHead head;
  if (as_header) {
    if (!head.headers.append("authorization", text)) return 0;
  } else {
    auto uri = http::RequestUri::parse("http://s3.test/b?" + std::string(text));
    if (!uri) return 0;
    head.uri = std::move(*uri);
  }
  auto id = proxy::filters::get_sigv4_access_key_id(head, "authorization");
  if (id) {
    if (id->empty()) std::abort();
    for (char c : *id) {
      if (!((c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'))) std::abort();
    }
  }

  proxy::ExchangeContext context(std::make_shared<proxy::ProxiedConnection>());
  http::ResponseHead response;
  if (!response.headers.append("x-fuzz", text)) return 0;
  auto app = json::parse_json_value(proxy::response_application(context, response));
  if (!app) std::abort();
  const json::JsonValue* value = app->pointer("/application/http/headers/0/x-fuzz");
  if (value == nullptr || !value->as_string()) std::abort();
  const std::string_view written = *value->as_string();
  if (!ascii::is_visible_or_blank(written)) std::abort();
  return 0;
}
