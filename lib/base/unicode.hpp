#pragma once
// Unicode helpers on ICU: UTF-8 decoding and the character classes that the hand-written scanners
// of template variables, Authorization headers and enumeration parsers rely on.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace kestro::unicode {

// One step of UTF-8 decoding. An invalid or truncated sequence decodes as one byte with
// `valid == false` (and code point U+FFFD), so scanners can treat it as a non-word character and
// move on by `length`.
struct Decoded {
  char32_t code_point;
  uint8_t length;  // 1 to 4 bytes; 0 only at the end of the text
  bool valid;
};

// Decodes the code point starting at `pos` (pos < text.size()).
Decoded decode_utf8(std::string_view text, size_t pos) noexcept;
// Decodes the code point that ends right before `end` (end > 0). Invalid bytes decode one at a time.
Decoded decode_utf8_before(std::string_view text, size_t end) noexcept;

bool is_valid_utf8(std::string_view text) noexcept;
// Where UTF-8 decoding of `text` fails: the index of the first byte that does not start a valid
// character, and the length of the invalid sequence from there (its maximal subpart), none when
// the text ends inside a character that could still be completed.
struct Utf8Fault {
  size_t index = 0;
  std::optional<size_t> length;
};
std::optional<Utf8Fault> first_utf8_fault(std::string_view text) noexcept;
// Appends the UTF-8 form of `cp` (a scalar value) to `out`.
void append_utf8(std::string& out, char32_t cp);

// The word class of UTS #18 (Annex C, `\w`): Alphabetic, Mark, Decimal_Number,
// Connector_Punctuation and Join_Control.
bool is_word(char32_t cp) noexcept;
// The White_Space property (`\s`).
bool is_white_space(char32_t cp) noexcept;
// General category Nd (`\d`).
bool is_decimal_digit(char32_t cp) noexcept;

inline bool is_ascii_word(unsigned char c) noexcept {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

// Whether the byte sequence at `pos` starts a word character. Invalid bytes are not word
// characters. `length` receives the byte length of the decoded character.
inline bool word_at(std::string_view text, size_t pos, size_t& length) noexcept {
  auto c = static_cast<unsigned char>(text[pos]);
  if (c < 0x80) {
    length = 1;
    return is_ascii_word(c);
  }
  Decoded d = decode_utf8(text, pos);
  length = d.length;
  return d.valid && is_word(d.code_point);
}

// Full Unicode lower-casing in the root locale (so "İ" becomes "i̇", "ẞ" becomes "ß").
// Invalid UTF-8 sequences become U+FFFD.
std::string to_lower_full(std::string_view text);

// Lossy conversion: each maximal invalid subpart (the longest start of a well-formed sequence
// that breaks off, or else one byte) becomes one U+FFFD.
std::string to_valid_utf8_lossy(std::string_view text);

}  // namespace kestro::unicode
