#include "base/ascii.hpp"

#include <gtest/gtest.h>
#include <time.h>

#include <climits>

#include "base/civil_time.hpp"

namespace kestro {
namespace {

TEST(Ascii, CaseFoldingTouchesOnlyAsciiLetters) {
  // Every byte: only A-Z and a-z change, and only into each other.
  for (int b = 0; b < 256; ++b) {
    const char c = static_cast<char>(b);
    const bool upper = b >= 'A' && b <= 'Z';
    const bool lower = b >= 'a' && b <= 'z';
    EXPECT_EQ(ascii::to_lower(c), upper ? static_cast<char>(b + 32) : c) << b;
    EXPECT_EQ(ascii::to_upper(c), lower ? static_cast<char>(b - 32) : c) << b;
  }
  struct Case {
    std::string_view a, b;
    bool equal;
  };
  const Case cases[] = {
      {"Content-Type", "content-TYPE", true},
      {"", "", true},
      {"abc", "abcd", false},
      {"@", "`", false},                // one below 'A' and one below 'a'
      {"[", "{", false},                // one above 'Z' and one above 'z'
      {"\xC3\x89", "\xC3\xA9", false},  // É and é: not ASCII, not folded
      {"K", "\xE2\x84\xAA", false},     // the Kelvin sign is not a K here
  };
  for (const Case& c : cases) EXPECT_EQ(ascii::iequals(c.a, c.b), c.equal) << c.a << " " << c.b;
  EXPECT_EQ(ascii::to_lower_copy("MiXeD-\xC3\x89"), "mixed-\xC3\x89");
  std::string out = "x";
  ascii::append_lower(out, "AbC");
  EXPECT_EQ(out, "xabc");
}

TEST(Ascii, TrimOwsTakesOnlyOuterSpacesAndTabs) {
  struct Case {
    std::string_view in, out;
  };
  const Case cases[] = {
      {"", ""},
      {" \t \t", ""},  // nothing but optional whitespace
      {"gzip", "gzip"},
      {"\tgzip ", "gzip"},         // tabs count as much as spaces
      {"  a b\tc  ", "a b\tc"},    // inner whitespace is kept
      {"\r\na\r\n", "\r\na\r\n"},  // CR and LF are no optional whitespace
      {"\x0b"
       "a\f",
       "\x0b"
       "a\f"},  // nor the other C whitespace bytes
      {" \xC2\xA0"
       "a\xC2\xA0 ",
       "\xC2\xA0"
       "a\xC2\xA0"},  // nor a no-break space
  };
  for (const Case& c : cases) EXPECT_EQ(ascii::trim_ows(c.in), c.out) << '"' << c.in << '"';
  // A view into the input, not a copy.
  const std::string_view text = " x ";
  EXPECT_EQ(ascii::trim_ows(text).data(), text.data() + 1);
}

TEST(Ascii, HexDigits) {
  for (int b = 0; b < 256; ++b) {
    const char c = static_cast<char>(b);
    int want = -1;
    if (b >= '0' && b <= '9') want = b - '0';
    if (b >= 'a' && b <= 'f') want = b - 'a' + 10;
    if (b >= 'A' && b <= 'F') want = b - 'A' + 10;
    EXPECT_EQ(ascii::hex_value(c), want) << b;
  }
  for (int v = 0; v < 16; ++v) {
    EXPECT_EQ(ascii::hex_value(ascii::kHexLower[v]), v);
    EXPECT_EQ(ascii::hex_value(ascii::kHexUpper[v]), v);
  }
}

TEST(Ascii, VisibleCharacterClasses) {
  // Each class at its boundaries, one byte and then inside a text.
  struct Case {
    unsigned char byte;
    bool visible, or_space, or_blank;
  };
  const Case cases[] = {
      {0x00, false, false, false}, {0x09, false, false, true},  {0x0A, false, false, false},
      {0x0D, false, false, false}, {0x1F, false, false, false}, {0x20, false, true, true},
      {0x21, true, true, true},    {0x41, true, true, true},    {0x7E, true, true, true},
      {0x7F, false, false, false}, {0x80, false, false, false}, {0xA0, false, false, false},
      {0xFF, false, false, false},
  };
  for (const Case& c : cases) {
    const char ch = static_cast<char>(c.byte);
    const std::string inside = std::string("a") + ch + "z";
    EXPECT_EQ(ascii::is_visible(ch), c.visible) << int{c.byte};
    EXPECT_EQ(ascii::is_visible(std::string_view(inside)), c.visible) << int{c.byte};
    EXPECT_EQ(ascii::is_visible_or_space(ch), c.or_space) << int{c.byte};
    EXPECT_EQ(ascii::is_visible_or_space(std::string_view(inside)), c.or_space) << int{c.byte};
    EXPECT_EQ(ascii::is_visible_or_blank(ch), c.or_blank) << int{c.byte};
    EXPECT_EQ(ascii::is_visible_or_blank(std::string_view(inside)), c.or_blank) << int{c.byte};
  }
  // Every byte against the classes' definitions.
  for (int b = 0; b < 256; ++b) {
    const char ch = static_cast<char>(b);
    EXPECT_EQ(ascii::is_visible(ch), b > 0x20 && b < 0x7F) << b;
    EXPECT_EQ(ascii::is_visible_or_space(ch), b >= 0x20 && b < 0x7F) << b;
    EXPECT_EQ(ascii::is_visible_or_blank(ch), b == '\t' || (b >= 0x20 && b < 0x7F)) << b;
  }
  // The empty text is in every class; one bad byte at either end is not.
  EXPECT_TRUE(ascii::is_visible(std::string_view()));
  EXPECT_TRUE(ascii::is_visible_or_space(std::string_view()));
  EXPECT_TRUE(ascii::is_visible_or_blank(std::string_view()));
  EXPECT_FALSE(
      ascii::is_visible_or_blank(std::string_view("\x7f"
                                                  "abc")));
  EXPECT_FALSE(ascii::is_visible_or_blank(std::string_view("abc\x80")));
  EXPECT_FALSE(ascii::is_visible_or_space(std::string_view("abc\0", 4)));
}

TEST(CivilTime, AgreesWithTheCLibrary) {
  // Each day of four centuries around the epoch, against gmtime_r, and back.
  for (int64_t days = -73049; days <= 73049; ++days) {
    const time_t t = static_cast<time_t>(days) * 86400;
    struct tm tm {};
    ASSERT_NE(gmtime_r(&t, &tm), nullptr);
    const CivilDate c = civil_from_days(days);
    ASSERT_EQ(c.year, tm.tm_year + 1900) << days;
    ASSERT_EQ(c.month, static_cast<unsigned>(tm.tm_mon + 1)) << days;
    ASSERT_EQ(c.day, static_cast<unsigned>(tm.tm_mday)) << days;
    ASSERT_EQ(days_from_civil(c.year, c.month, c.day), days);
  }
  struct Case {
    int64_t year;
    bool leap;
  };
  for (const Case& c : {Case{2000, true}, Case{1900, false}, Case{2024, true}, Case{2023, false},
                        Case{-4, true}, Case{0, true}}) {
    EXPECT_EQ(is_leap_year(c.year), c.leap) << c.year;
  }
}

TEST(CivilTime, FloorDays) {
  struct Case {
    int64_t secs, days;
  };
  const Case cases[] = {{0, 0},
                        {86399, 0},
                        {86400, 1},
                        {-1, -1},
                        {-86400, -1},
                        {-86401, -2},
                        {LLONG_MAX, LLONG_MAX / 86400},
                        {LLONG_MIN, LLONG_MIN / 86400 - 1}};
  for (const Case& c : cases) EXPECT_EQ(floor_days(c.secs), c.days) << c.secs;
}

}  // namespace
}  // namespace kestro
