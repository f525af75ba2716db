#include "controlplane/payload/payload_reading.hpp"

namespace kestro::controlplane {

std::string mask_quoted_strings(std::string_view message) {
  static constexpr std::string_view kOpen = "string \"";
  std::string out;
  size_t at = 0;
  for (;;) {
    size_t start = message.find(kOpen, at);
    if (start == std::string_view::npos) break;
    size_t body = start + kOpen.size();
    // The quoted text is escaped: a quote inside it follows a backslash.
    size_t end = body;
    while (end < message.size() && message[end] != '"') end += message[end] == '\\' ? 2 : 1;
    if (end >= message.size()) break;
    out.append(message.substr(at, body - at)).append("<redacted>");
    at = end;
  }
  out.append(message.substr(at));
  return out;
}

}  // namespace kestro::controlplane
