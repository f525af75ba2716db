#include "http/charset.hpp"

#include <gtest/gtest.h>

namespace kestro::http {
namespace detail {
bool all_converters_open();
}
namespace {

TEST(Charset, EveryTableConverterOpens) { EXPECT_TRUE(detail::all_converters_open()); }

TEST(Charset, LabelsMapAsTheEncodingStandardSays) {
  struct Case {
    const char* label;
    const char* encoding;  // nullptr: unknown
  } cases[] = {
      {"utf-8", "UTF-8"},
      {" UTF8 \t", "UTF-8"},
      {"latin1", "windows-1252"},
      {"ISO-8859-1", "windows-1252"},
      {"us-ascii", "windows-1252"},
      {"utf-16", "UTF-16LE"},
      {"unicodeFFFE", "UTF-16BE"},
      {"iso-2022-kr", "replacement"},
      {"sjis", "Shift_JIS"},
      {"gb2312", "GBK"},
      {"x-user-defined", "x-user-defined"},
      {"iso-8859-8-i", "ISO-8859-8-I"},
      {"utf-7", nullptr},
      {"", nullptr},
      {"latin-1", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    auto got = encoding_for_label(c.label);
    if (c.encoding) {
      ASSERT_TRUE(got.has_value());
      EXPECT_EQ(*got, c.encoding);
    } else {
      EXPECT_FALSE(got.has_value());
    }
  }
}

TEST(Charset, DecodesWithBomFirstThenTheLabel) {
  struct Case {
    const char* label;
    std::string content_type;
    std::string bytes;
    std::string text;
  } cases[] = {
      {"no content type is UTF-8", "", "caf\xC3\xA9", "caf\xC3\xA9"},
      {"latin1 is windows-1252", "text/plain; charset=latin1", "\x80\xE9", "\xE2\x82\xAC\xC3\xA9"},
      {"quoted charset", "text/plain;charset=\"Shift_JIS\"", "\x82\xA0", "\xE3\x81\x82"},
      {"unknown label is UTF-8", "text/plain; charset=nope", "\xC3\xA9", "\xC3\xA9"},
      {"ill-formed UTF-8 gives U+FFFD", "text/plain",
       "a\xFF"
       "b",
       "a\xEF\xBF\xBD"
       "b"},
      {"UTF-8 BOM removed", "text/plain; charset=windows-1252", "\xEF\xBB\xBFok", "ok"},
      {"UTF-16BE BOM wins over the label", "text/plain; charset=utf-8",
       std::string("\xFE\xFF\0h\0i", 6), "hi"},
      {"UTF-16LE by label", "application/json; charset=utf-16", std::string("h\0i\0", 4), "hi"},
      {"replacement encoding", "text/plain; charset=iso-2022-kr", "anything", "\xEF\xBF\xBD"},
      {"x-user-defined", "text/plain; charset=x-user-defined", "a\x80", "a\xEF\x9E\x80"},
      {"ISO-8859-16", "text/plain; charset=iso-8859-16", "\xA4\xAA\xE9",
       "\xE2\x82\xAC\xC8\x98\xC3\xA9"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    std::optional<std::string_view> ct;
    if (!c.content_type.empty()) ct = c.content_type;
    EXPECT_EQ(decode_body_text(c.bytes, ct), c.text);
  }
}

}  // namespace
}  // namespace kestro::http
