// The head of a response as written: its framing chosen from the body, Date, Connection.
#include <array>
#include <chrono>
#include <ctime>
#include <string>

#include <fmt/format.h>

#include "http/status.hpp"
#include "proxy/http1/http1_server.hpp"

namespace kestro::proxy::detail {

const std::string& http_date(SystemTime now) {
  static constexpr std::array<const char*, 7> kDays = {"Sun", "Mon", "Tue", "Wed",
                                                       "Thu", "Fri", "Sat"};
  static constexpr std::array<const char*, 12> kMonths = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                          "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  std::time_t t = std::chrono::system_clock::to_time_t(now);
  // Every response carries one: the text of the latest second is kept per thread.
  thread_local std::time_t cached_second = -1;
  thread_local std::string cached_text;
  if (t == cached_second) return cached_text;
  std::tm tm{};
  gmtime_r(&t, &tm);
  cached_text =
      fmt::format("{}, {:02} {} {} {:02}:{:02}:{:02} GMT", kDays[tm.tm_wday], tm.tm_mday,
                  kMonths[tm.tm_mon], tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec);
  cached_second = t;
  return cached_text;
}

bool status_has_no_body(uint16_t status) {
  return (status >= 100 && status < 200) || status == 204 || status == 304;
}

bool has_known_length(const http::Body& body) {
  if (body.in_memory() != nullptr) return true;
  const http::SizeHint hint = body.size_hint();
  return hint.upper && *hint.upper == hint.lower;
}

std::string serialize_response_head(http::ResponseHead& head, const http::Body& body,
                                    bool head_request, bool close, SystemTime now,
                                    ResponseFraming& framing, bool http10_client) {
  const uint16_t status = head.status;
  const bool no_body_status = status_has_no_body(status);
  framing.body_allowed = !no_body_status && !head_request;
  framing.chunked = false;
  // Framing, Date and Connection are added below.
  head.headers.reserve(head.headers.size() + 3);
  if (framing.body_allowed) {
    // The body decides the framing: whatever the head said before is replaced.
    head.headers.remove("content-length");
    head.headers.remove("transfer-encoding");
    const http::SizeHint hint = body.size_hint();
    if (const std::string* whole = body.in_memory()) {
      (void)head.headers.set("content-length", std::to_string(whole->size()));
    } else if (hint.upper && *hint.upper == hint.lower) {
      (void)head.headers.set("content-length", std::to_string(hint.lower));
    } else if (!http10_client) {
      framing.chunked = true;
      (void)head.headers.set("transfer-encoding", "chunked");
    }
    // An HTTP/1.0 client cannot read chunked framing: there the body ends with the connection,
    // which the caller closes.
  } else if (no_body_status && status != 304) {
    head.headers.remove("content-length");
    head.headers.remove("transfer-encoding");
  }
  if (!head.headers.contains("date")) (void)head.headers.set("date", http_date(now));
  if (close) (void)head.headers.set("connection", "close");

  std::string out;
  // Room for the body too where it is small and sized, since the writer sends it in the same
  // write as the head when it is at hand.
  size_t body_room = 0;
  if (framing.body_allowed) {
    const http::SizeHint hint = body.size_hint();
    if (const std::string* whole = body.in_memory()) {
      body_room = whole->size();
    } else if (hint.upper && *hint.upper == hint.lower && hint.lower <= kReadChunk) {
      body_room = hint.lower;
    }
  }
  out.reserve(128 + head.headers.size() * 32 + body_room);
  // Our own version, whatever the upstream spoke: the framing chosen above is HTTP/1.1's.
  out.append("HTTP/1.1 ");
  out.append(std::to_string(status));
  out.push_back(' ');
  out.append(http::known_reason_phrase(status));
  out.append("\r\n");
  for (const auto& e : head.headers.entries()) {
    out.append(e.name).append(": ").append(e.value).append("\r\n");
  }
  out.append("\r\n");
  return out;
}

}  // namespace kestro::proxy::detail
