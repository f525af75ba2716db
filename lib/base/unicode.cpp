#include "base/unicode.hpp"

#include <unicode/uchar.h>
#include <unicode/locid.h>
#include <unicode/unistr.h>

namespace kestro::unicode {

namespace {

constexpr Decoded kInvalid{0xFFFD, 1, false};

bool is_continuation(unsigned char c) noexcept { return (c & 0xC0) == 0x80; }

// The length of the maximal subpart at `pos`, where decoding failed: the longest prefix of a
// well-formed sequence that starts there (at least one byte). Lossy conversion replaces each
// maximal subpart with one U+FFFD, as the Unicode standard recommends and WHATWG decoding does.
size_t maximal_subpart(std::string_view text, size_t pos) noexcept {
  auto b0 = static_cast<unsigned char>(text[pos]);
  unsigned char lo = 0x80, hi = 0xBF;
  size_t need;
  if (b0 >= 0xE0 && b0 <= 0xEF) {
    need = 3;
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    need = 4;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    return 1;  // a lone continuation, C0, C1, F5..FF, or C2..DF without its continuation
  }
  size_t len = 1;
  if (pos + len >= text.size()) return len;
  auto b1 = static_cast<unsigned char>(text[pos + len]);
  if (b1 < lo || b1 > hi) return len;
  ++len;
  while (len < need && pos + len < text.size() &&
         is_continuation(static_cast<unsigned char>(text[pos + len]))) {
    ++len;
  }
  return len;
}

}  // namespace

Decoded decode_utf8(std::string_view text, size_t pos) noexcept {
  if (pos >= text.size()) return {0, 0, false};
  auto b0 = static_cast<unsigned char>(text[pos]);
  if (b0 < 0x80) return {b0, 1, true};
  size_t left = text.size() - pos;
  auto at = [&](size_t i) { return static_cast<unsigned char>(text[pos + i]); };
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    if (left < 2 || !is_continuation(at(1))) return kInvalid;
    return {static_cast<char32_t>(((b0 & 0x1F) << 6) | (at(1) & 0x3F)), 2, true};
  }
  if (b0 >= 0xE0 && b0 <= 0xEF) {
    if (left < 3) return kInvalid;
    unsigned char b1 = at(1);
    // Exclude overlong forms (E0 80..9F) and surrogates (ED A0..BF).
    unsigned char lo = b0 == 0xE0 ? 0xA0 : 0x80;
    unsigned char hi = b0 == 0xED ? 0x9F : 0xBF;
    if (b1 < lo || b1 > hi || !is_continuation(at(2))) return kInvalid;
    return {static_cast<char32_t>(((b0 & 0x0F) << 12) | ((b1 & 0x3F) << 6) | (at(2) & 0x3F)), 3,
            true};
  }
  if (b0 >= 0xF0 && b0 <= 0xF4) {
    if (left < 4) return kInvalid;
    unsigned char b1 = at(1);
    unsigned char lo = b0 == 0xF0 ? 0x90 : 0x80;
    unsigned char hi = b0 == 0xF4 ? 0x8F : 0xBF;
    if (b1 < lo || b1 > hi || !is_continuation(at(2)) || !is_continuation(at(3))) return kInvalid;
    return {static_cast<char32_t>(((b0 & 0x07) << 18) | ((b1 & 0x3F) << 12) |
                                  ((at(2) & 0x3F) << 6) | (at(3) & 0x3F)),
            4, true};
  }
  return kInvalid;
}

Decoded decode_utf8_before(std::string_view text, size_t end) noexcept {
  if (end == 0 || end > text.size()) return {0, 0, false};
  // A valid sequence is at most 4 bytes: try each possible start from the longest.
  size_t min_start = end >= 4 ? end - 4 : 0;
  for (size_t start = min_start; start < end; ++start) {
    auto c = static_cast<unsigned char>(text[start]);
    if (is_continuation(c)) continue;
    Decoded d = decode_utf8(text, start);
    if (d.valid && start + d.length == end) return d;
  }
  auto last = static_cast<unsigned char>(text[end - 1]);
  if (last < 0x80) return {last, 1, true};
  return kInvalid;
}

std::optional<Utf8Fault> first_utf8_fault(std::string_view text) noexcept {
  size_t i = 0;
  while (i < text.size()) {
    Decoded d = decode_utf8(text, i);
    if (d.valid) {
      i += d.length;
      continue;
    }
    size_t length = maximal_subpart(text, i);
    auto lead = static_cast<unsigned char>(text[i]);
    if (lead >= 0xC2 && lead <= 0xF4 && i + length == text.size()) return Utf8Fault{i, {}};
    return Utf8Fault{i, length};
  }
  return std::nullopt;
}

bool is_valid_utf8(std::string_view text) noexcept {
  size_t i = 0;
  while (i < text.size()) {
    if (static_cast<unsigned char>(text[i]) < 0x80) {
      ++i;
      continue;
    }
    Decoded d = decode_utf8(text, i);
    if (!d.valid) return false;
    i += d.length;
  }
  return true;
}

void append_utf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

bool is_word(char32_t cp) noexcept {
  if (cp < 0x80) return is_ascii_word(static_cast<unsigned char>(cp));
  auto c = static_cast<UChar32>(cp);
  if (u_hasBinaryProperty(c, UCHAR_ALPHABETIC)) return true;
  if (U_GET_GC_MASK(c) & (U_GC_M_MASK | U_GC_ND_MASK | U_GC_PC_MASK)) return true;
  return u_hasBinaryProperty(c, UCHAR_JOIN_CONTROL);
}

bool is_white_space(char32_t cp) noexcept {
  if (cp < 0x80) return cp == ' ' || (cp >= 0x09 && cp <= 0x0D);
  return u_hasBinaryProperty(static_cast<UChar32>(cp), UCHAR_WHITE_SPACE);
}

bool is_decimal_digit(char32_t cp) noexcept {
  if (cp < 0x80) return cp >= '0' && cp <= '9';
  return u_charType(static_cast<UChar32>(cp)) == U_DECIMAL_DIGIT_NUMBER;
}

std::string to_lower_full(std::string_view text) {
  bool ascii = true;
  for (char c : text) {
    if (static_cast<unsigned char>(c) >= 0x80) {
      ascii = false;
      break;
    }
  }
  std::string out;
  if (ascii) {
    out.assign(text);
    for (char& c : out) {
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
  }
  icu::UnicodeString s = icu::UnicodeString::fromUTF8(
      icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
  s.toLower(icu::Locale::getRoot());
  s.toUTF8String(out);
  return out;
}

std::string to_valid_utf8_lossy(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  size_t i = 0;
  while (i < text.size()) {
    Decoded d = decode_utf8(text, i);
    if (d.valid) {
      out.append(text.substr(i, d.length));
      i += d.length;
    } else {
      append_utf8(out, 0xFFFD);
      i += maximal_subpart(text, i);
    }
  }
  return out;
}

}  // namespace kestro::unicode
