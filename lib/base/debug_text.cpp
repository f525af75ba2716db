#include "base/debug_text.hpp"

#include <fmt/format.h>

#include "base/unicode.hpp"

namespace kestro {

void append_debug_quoted(std::string& out, std::string_view text) {
  out.push_back('"');
  size_t i = 0;
  while (i < text.size()) {
    unicode::Decoded d = unicode::decode_utf8(text, i);
    if (!d.valid) {
      fmt::format_to(std::back_inserter(out), "\\x{:02x}", static_cast<unsigned char>(text[i]));
      i += d.length;
      continue;
    }
    if (auto escape = short_debug_escape(d.code_point)) {
      out += *escape;
    } else if (d.code_point < 0x20 || d.code_point == 0x7F) {
      fmt::format_to(std::back_inserter(out), "\\u{{{:x}}}", static_cast<unsigned>(d.code_point));
    } else {
      out.append(text.substr(i, d.length));
    }
    i += d.length;
  }
  out.push_back('"');
}

std::optional<std::string_view> short_debug_escape(char32_t c) noexcept {
  switch (c) {
    case '"':
      return "\\\"";
    case '\\':
      return "\\\\";
    case '\n':
      return "\\n";
    case '\r':
      return "\\r";
    case '\t':
      return "\\t";
    case '\0':
      return "\\0";
    default:
      return std::nullopt;
  }
}

}  // namespace kestro
