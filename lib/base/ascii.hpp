#pragma once
// Byte-level helpers for ASCII text: letter case, hexadecimal digits and the visible-character
// classes. They never consult a locale, and bytes outside A-Z / a-z / 0-9 are left as they are,
// so UTF-8 text passes through unchanged. The one home of these helpers: json, url, types, http,
// signing, the proxy and the desktop use them instead of copies of their own.
//
//   ascii::iequals("Content-Type", "content-type")  // true
//   ascii::trim_ows(" \tgzip, br\t")                // "gzip, br"
//   ascii::hex_value('b')                            // 11 (-1 for a byte that is no hex digit)
//   ascii::is_visible("a~")                          // true; false for "a b"
//   ascii::is_visible_or_space("a b")                // true; false for "a\tb"
//   ascii::is_visible_or_blank("a\tb")               // true; false for "caf\xC3\xA9"

#include <string>
#include <string_view>

namespace kestro::ascii {

inline constexpr char kHexLower[] = "0123456789abcdef";
inline constexpr char kHexUpper[] = "0123456789ABCDEF";

constexpr char to_lower(char c) noexcept {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c + ('a' - 'A')) : c;
}
constexpr char to_upper(char c) noexcept {
  return c >= 'a' && c <= 'z' ? static_cast<char>(c - ('a' - 'A')) : c;
}

// Equal when compared with ASCII letters folded to lower case.
constexpr bool iequals(std::string_view a, std::string_view b) noexcept {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (to_lower(a[i]) != to_lower(b[i])) return false;
  }
  return true;
}

// Without its leading and trailing optional whitespace (spaces and tabs, which are not part of an
// HTTP field value or list element); inner whitespace is kept.
constexpr std::string_view trim_ows(std::string_view v) noexcept {
  while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
  while (!v.empty() && (v.back() == ' ' || v.back() == '\t')) v.remove_suffix(1);
  return v;
}

inline void lower_in_place(std::string& s) noexcept {
  for (char& c : s) c = to_lower(c);
}
inline void append_lower(std::string& out, std::string_view s) {
  for (char c : s) out += to_lower(c);
}
inline std::string to_lower_copy(std::string_view s) {
  std::string out(s);
  lower_in_place(out);
  return out;
}

// The value of a hexadecimal digit of either case, or -1.
constexpr int hex_value(char c) noexcept {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Visible ASCII: the bytes 0x21 '!' to 0x7E '~'. A text is visible when all its bytes are (the
// empty text is).
constexpr bool is_visible(char c) noexcept {
  auto b = static_cast<unsigned char>(c);
  return b >= 0x21 && b <= 0x7E;
}
constexpr bool is_visible(std::string_view s) noexcept {
  for (char c : s) {
    if (!is_visible(c)) return false;
  }
  return true;
}

// Visible ASCII or the space: the bytes 0x20 to 0x7E.
constexpr bool is_visible_or_space(char c) noexcept { return c == ' ' || is_visible(c); }
constexpr bool is_visible_or_space(std::string_view s) noexcept {
  for (char c : s) {
    if (!is_visible_or_space(c)) return false;
  }
  return true;
}

// Visible ASCII or a blank (space or tab): the bytes 0x20 to 0x7E and 0x09.
constexpr bool is_visible_or_blank(char c) noexcept { return c == '\t' || is_visible_or_space(c); }
constexpr bool is_visible_or_blank(std::string_view s) noexcept {
  for (char c : s) {
    if (!is_visible_or_blank(c)) return false;
  }
  return true;
}

}  // namespace kestro::ascii
