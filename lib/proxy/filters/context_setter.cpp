#include "proxy/filters/context_setter.hpp"

#include <algorithm>
#include <chrono>

#include <fmt/format.h>

#include "base/debug_text.hpp"
#include "base/logging.hpp"
#include "proxy/host.hpp"

namespace kestro::proxy::filters {

namespace {

constexpr log::Target kLog{"kestro_proxy::protocols::http::filters::context_setter"};

bool is_visible_text(std::string_view value) {
  return std::all_of(value.begin(), value.end(), [](char c) {
    auto b = static_cast<unsigned char>(c);
    return b == '\t' || (b >= 32 && b <= 126);
  });
}

bool is_sensitive(std::string_view name) {
  return std::find(kSensitiveRequestHeaders.begin(), kSensitiveRequestHeaders.end(), name) !=
         kSensitiveRequestHeaders.end();
}

}  // namespace

std::string rfc3339_millis(SystemTime time) {
  using namespace std::chrono;
  auto millis = floor<milliseconds>(time);
  auto days = floor<std::chrono::days>(millis);
  year_month_day ymd{days};
  hh_mm_ss<milliseconds> hms{millis - days};
  const int year = static_cast<int>(ymd.year());
  if (year < 0 || year > 9999) {
    return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:03}Z", year,
                       static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                       hms.hours().count(), hms.minutes().count(), hms.seconds().count(),
                       hms.subseconds().count());
  }
  // Every request is stamped: the fixed-width digits are written directly.
  char text[] = "0000-00-00T00:00:00.000Z";
  auto put = [&text](size_t at, unsigned value, size_t width) {
    for (size_t i = width; i-- > 0; value /= 10) text[at + i] = static_cast<char>('0' + value % 10);
  };
  put(0, static_cast<unsigned>(year), 4);
  put(5, static_cast<unsigned>(ymd.month()), 2);
  put(8, static_cast<unsigned>(ymd.day()), 2);
  put(11, static_cast<unsigned>(hms.hours().count()), 2);
  put(14, static_cast<unsigned>(hms.minutes().count()), 2);
  put(17, static_cast<unsigned>(hms.seconds().count()), 2);
  put(20, static_cast<unsigned>(hms.subseconds().count()), 3);
  return std::string(text, sizeof text - 1);
}

void ContextSetter::run(ExchangeContext& context, WorkloadMessage& message) {
  kLog.debug("ContextSetter filter start.");
  if (!message.request) return;
  const http::RequestHead& head = message.request->head;
  context.request_timestamp = rfc3339_millis(clocks_->wall_now());
  context.request_uri = rebuild_request_uri(head.uri);
  context.http_version = head.version == http::Version::Http10 ? "HTTP/1.0" : "HTTP/1.1";
  context.http_method = head.method;
  HeaderList headers;
  headers.reserve(head.headers.entries().size());
  for (const auto& entry : head.headers.entries()) {
    if (!is_visible_text(entry.value)) {
      // A credential header is never shown, not even when it cannot be recorded.
      std::string shown;
      append_debug_quoted(shown, is_sensitive(entry.name) ? kRedacted : entry.value);
      kLog.error("Could not convert key {}: {}, {}", entry.name, shown,
                 "failed to convert header to a str");
      continue;
    }
    headers.emplace_back(entry.name, entry.value);
  }
  redact_request_headers(headers);
  context.request_headers = std::move(headers);
  kLog.debug("ContextSetter filter end.");
}

}  // namespace kestro::proxy::filters
