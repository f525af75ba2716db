#include "base/unicode.hpp"

#include <gtest/gtest.h>

namespace kestro::unicode {
namespace {

TEST(Unicode, WordClass) {
  struct Case {
    char32_t cp;
    bool word;
  };
  const Case cases[] = {
      {U'a', true},           {U'Z', true},       {U'0', true},
      {U'_', true},           {U'\u00E9', true},  // é, a non-ASCII letter
      {U'\u0416', true},                          // Cyrillic Zhe
      {U'\u4E2D', true},                          // CJK ideograph
      {U'\u0301', true},                          // combining acute accent (Mn)
      {U'\u0903', true},                          // Devanagari visarga (Mc)
      {U'\u20DD', true},                          // combining enclosing circle (Me)
      {U'\u0660', true},                          // Arabic-Indic digit zero (Nd)
      {U'\u203F', true},                          // undertie (Pc)
      {U'\uFF3F', true},                          // fullwidth low line (Pc)
      {U'\u200C', true},                          // zero-width non-joiner (Join_Control)
      {U'\u200D', true},                          // zero-width joiner (Join_Control)
      {U'\u2160', true},                          // Roman numeral one (Nl, Alphabetic)
      {U'-', false},          {U' ', false},      {U'$', false},
      {U'.', false},          {U'\u00A0', false},  // no-break space
      {U'\u00B2', false},                          // superscript two (No)
      {U'\u200B', false},                          // zero-width space
      {U'\U0001F600', false},                      // emoji
  };
  for (const auto& c : cases) EXPECT_EQ(is_word(c.cp), c.word) << std::hex << uint32_t(c.cp);
}

TEST(Unicode, WhiteSpaceAndDecimalDigits) {
  for (char32_t cp : {U' ', U'\t', U'\n', U'\v', U'\f', U'\r', U'\u0085', U'\u00A0', U'\u1680',
                      U'\u2000', U'\u2028', U'\u2029', U'\u202F', U'\u3000'}) {
    EXPECT_TRUE(is_white_space(cp)) << std::hex << uint32_t(cp);
  }
  for (char32_t cp : {U'a', U'\u200B', U'\u180E', U'\uFEFF', U'\0'}) {
    EXPECT_FALSE(is_white_space(cp)) << std::hex << uint32_t(cp);
  }
  for (char32_t cp : {U'0', U'9', U'\u0660', U'\u0966', U'\uFF10', U'\U0001D7CE'}) {
    EXPECT_TRUE(is_decimal_digit(cp)) << std::hex << uint32_t(cp);
  }
  for (char32_t cp : {U'a', U'\u00B2', U'\u2160', U'\u00BD'}) {
    EXPECT_FALSE(is_decimal_digit(cp)) << std::hex << uint32_t(cp);
  }
}

TEST(Unicode, DecodingRejectsMalformedSequencesOneByteAtATime) {
  struct Case {
    std::string_view bytes;
    char32_t cp;
    uint8_t length;
    bool valid;
  };
  const Case cases[] = {
      {"A", U'A', 1, true},
      {"\xC3\xA9", U'\u00E9', 2, true},
      {"\xE2\x82\xAC", U'\u20AC', 3, true},
      {"\xF4\x8F\xBF\xBF", U'\U0010FFFF', 4, true},
      {"\xC0\x80", 0xFFFD, 1, false},          // overlong
      {"\xE0\x80\x80", 0xFFFD, 1, false},      // overlong
      {"\xED\xA0\x80", 0xFFFD, 1, false},      // surrogate
      {"\xF4\x90\x80\x80", 0xFFFD, 1, false},  // above U+10FFFF
      {"\xE2\x82", 0xFFFD, 1, false},          // truncated
      {"\x80", 0xFFFD, 1, false},              // lone continuation
      {"\xFF", 0xFFFD, 1, false},
  };
  for (const auto& c : cases) {
    Decoded d = decode_utf8(c.bytes, 0);
    EXPECT_EQ(d.code_point, c.cp) << c.bytes;
    EXPECT_EQ(d.length, c.length) << c.bytes;
    EXPECT_EQ(d.valid, c.valid) << c.bytes;
    EXPECT_EQ(is_valid_utf8(c.bytes), c.valid) << c.bytes;
  }
  // Backwards: the character that ends at the position.
  std::string_view text = "a\xC3\xA9\xFF";
  EXPECT_EQ(decode_utf8_before(text, 3).code_point, U'\u00E9');
  EXPECT_EQ(decode_utf8_before(text, 3).length, 2);
  EXPECT_FALSE(decode_utf8_before(text, 4).valid);
  // Invalid bytes are never word characters.
  size_t length = 0;
  EXPECT_FALSE(word_at("\xC3", 0, length));
  EXPECT_EQ(length, 1u);
  EXPECT_TRUE(word_at("\xC3\xA9", 0, length));
  EXPECT_EQ(length, 2u);
}

TEST(Unicode, LossyConversionReplacesEachMaximalSubpart) {
  struct Case {
    std::string_view in;
    std::string_view out;
  };
  const Case cases[] = {
      {"plain", "plain"},
      {"\xC3\xA9\xF0\x9F\x98\x80", "\xC3\xA9\xF0\x9F\x98\x80"},
      {"a\xFF"
       "b",
       "a\uFFFD"
       "b"},
      {"\xE2\x82", "\uFFFD"},  // truncated three-byte sequence: one
      {"\xE2\x82"
       "A",
       "\uFFFD"
       "A"},
      {"\xF0\x9F\x98", "\uFFFD"},  // truncated four-byte sequence: one
      {"\xF0\x9F\x98"
       "A",
       "\uFFFD"
       "A"},
      {"\xF0\x9F\xF0\x9F\x98\x80", "\uFFFD\xF0\x9F\x98\x80"},
      {"\xC0\x80", "\uFFFD\uFFFD"},            // C0 never starts a sequence
      {"\xE0\x80\x80", "\uFFFD\uFFFD\uFFFD"},  // E0 80 is not a valid start
      {"\xED\xA0\x80", "\uFFFD\uFFFD\uFFFD"},  // nor is a surrogate's
      {"\xF4\x90\x80\x80", "\uFFFD\uFFFD\uFFFD\uFFFD"},
      {"\x80\x80", "\uFFFD\uFFFD"},
      {"\xC3", "\uFFFD"},
  };
  for (const auto& c : cases) EXPECT_EQ(to_valid_utf8_lossy(c.in), c.out) << c.in;
}

TEST(Unicode, FullLowerCasingInTheRootLocale) {
  struct Case {
    std::string_view in;
    std::string_view out;
  };
  const Case cases[] = {
      {"INFO", "info"},
      {"\u0130", "i\u0307"},  // İ: i and a combining dot above, not a dotless i
      {"\u1E9E", "\u00DF"},   // ẞ to ß
      {"\u0130NFO", "i\u0307nfo"},
      {"\u03A3\u0391\u03A3", "\u03C3\u03B1\u03C2"},  // final sigma
      {"\u00C9T\u00C9", "\u00E9t\u00E9"},
      {"\xFF"
       "A",
       "\uFFFD"
       "a"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(to_lower_full(c.in), c.out) << c.in;
}

}  // namespace
}  // namespace kestro::unicode
