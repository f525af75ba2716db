#include "proxy/filters/context_setter.hpp"

#include <algorithm>
#include <chrono>

#include <fmt/format.h>

#include "base/ascii.hpp"
#include "base/debug_text.hpp"
#include "base/logging.hpp"
#include "controlplane/payload/payload_events.hpp"
#include "http/headers.hpp"
#include "proxy/exchange/host.hpp"

namespace kestro::proxy::filters {

namespace {

constexpr log::Target kLog{"kestro_proxy::protocols::http::filters::context_setter"};
constexpr FilterEntry kEntry{.log_name = "ContextSetter", .log = kLog, .request = needed()};

}  // namespace

std::string rfc3339_millis(SystemTime time) { return controlplane::rfc3339_timestamp(time); }

const FilterEntry& ContextSetter::entry() const noexcept { return kEntry; }

Finish ContextSetter::run(ExchangeContext& context, WorkloadMessage& message) {
  const http::RequestHead& head = message.request->head;
  context.request.timestamp = rfc3339_millis(clocks_->wall_now());
  context.request.uri = rebuild_request_uri(head.uri);
  context.request.version = head.version == http::Version::Http10 ? "HTTP/1.0" : "HTTP/1.1";
  context.request.method = head.method;
  HeaderList headers;
  headers.reserve(head.headers.entries().size());
  for (const auto& entry : head.headers.entries()) {
    if (!ascii::is_visible_or_blank(entry.value)) {
      // No value is shown: any header may carry a credential, listed as sensitive or not.
      std::string shown;
      append_debug_quoted(shown, kRedacted);
      kLog.error("Could not convert key {}: {}, {}", entry.name, shown,
                 "failed to convert header to a str");
      continue;
    }
    std::string_view value = entry.value;
    if (ascii::iequals(entry.name, "host")) {
      // User information never reaches an event (HostHeaderChecker refuses such a request).
      if (size_t at = value.rfind('@'); at != std::string_view::npos) value.remove_prefix(at + 1);
    }
    headers.emplace_back(entry.name, value);
  }
  redact_request_headers(headers);
  context.request.headers = std::move(headers);
  return Finish::Completed;
}

}  // namespace kestro::proxy::filters
