#include "json/reader.hpp"

#include <gtest/gtest.h>

#include "json/record_fixtures.hpp"

namespace kestro::json {
namespace {

TEST(JsonReadError, DisplayAndErrorValue) {
  JsonReadError unpositioned{"missing field `id`"};
  EXPECT_EQ(unpositioned.to_string(), "missing field `id`");
  JsonReadError positioned{"expected value", 2, 7};
  EXPECT_EQ(positioned.to_string(), "expected value at line 2 column 7");
  kestro::Error e = positioned.to_error();
  EXPECT_TRUE(e.is(JsonError::read));
  EXPECT_EQ(e.message(), "expected value at line 2 column 7");
}

// A data message that already ends in " at line N column M" keeps that position, and the record
// that settles it does not replace it.
TEST(JsonTextReader, DataMessageWithItsOwnPosition) {
  struct Case {
    const char* message;
    const char* shown;
  };
  const Case cases[] = {
      {"bad path x at line 9 column 9", "bad path x at line 9 column 9"},
      {"bad at line 12 column 0", "bad at line 12 column 0"},
      {"bad at line x column 9", "bad at line x column 9 at line 1 column 1"},
      {"bad at line 9 column 9 ", "bad at line 9 column 9  at line 1 column 1"},
      {"bad at line 9 column", "bad at line 9 column at line 1 column 1"},
      {"at line 1 column 2", "at line 1 column 2 at line 1 column 1"},
  };
  for (const Case& c : cases) {
    JsonTextReader reader("[1] ");
    char first = 0;
    ASSERT_TRUE(reader.peek_value(first));
    ASSERT_TRUE(reader.begin_container());
    reader.fail_data(c.message);
    reader.settle_in_object(']');
    reader.skip_whitespace();
    reader.position_here();
    EXPECT_EQ(reader.error().to_string(), c.shown) << c.message;
  }
}

std::expected<std::string, std::string> reject(std::string text) {
  return std::unexpected("rejected " + text);
}

// Conversion failures inside a list read from text keep a position their message carries.
TEST(JsonTextReader, ConversionMessageWithPositionSurvivesSettling) {
  using Reader = ListOf<Converted<std::string, reject>>;
  auto own = read_json<std::vector<std::string>, Reader>(R"(["p at line 9 column 9", 1])");
  ASSERT_FALSE(own);
  EXPECT_EQ(own.error().to_string(), "rejected p at line 9 column 9");
  auto settled = read_json<std::vector<std::string>, Reader>(R"(["p"  ,  1])");
  ASSERT_FALSE(settled);
  EXPECT_EQ(settled.error().to_string(), "rejected p at line 1 column 9");
}

TEST(JsonTextReader, FirstErrorWins) {
  JsonTextReader reader("x");
  reader.fail_syntax_at("expected value", 0);
  reader.fail_data("later");
  reader.fail_eof("EOF while parsing a value");
  EXPECT_EQ(reader.error().to_string(), "expected value at line 1 column 1");
}

// The string scan finds each byte that stops it at every place within and across its 16- and
// 8-byte blocks: the closing quote, an escape, a control byte, valid and invalid UTF-8.
TEST(JsonTextReader, StringScanStopsAtEveryPlace) {
  for (size_t k = 0; k < 40; ++k) {
    SCOPED_TRACE(k);
    const std::string lead(k, 'a');
    for (std::string tail : {"", "   "}) {
      std::string text = "\"" + lead + "\"" + tail;
      JsonTextReader plain(text);
      std::string_view s;
      ASSERT_TRUE(plain.read_string(s));
      EXPECT_EQ(s, lead);
      EXPECT_TRUE(plain.finish());
    }
    std::string escaped = "\"" + lead + "\\n" + lead + "\"";
    JsonTextReader e(escaped);
    std::string_view s;
    ASSERT_TRUE(e.read_string(s));
    EXPECT_EQ(s, lead + "\n" + lead);
    std::string utf8 = "\"" + lead + "\xC3\xA9" + lead + "\"";
    JsonTextReader u(utf8);
    ASSERT_TRUE(u.read_string(s));
    EXPECT_EQ(s, lead + "\xC3\xA9" + lead);
    for (std::string bad : {"\x01", "\xFF", "\x7F\xC3"}) {
      std::string text = "\"" + lead + bad + lead + "\"";
      JsonTextReader r(text);
      bool ok = r.read_string(s);
      if (bad == "\x7F\xC3") {  // DEL is a plain byte; the lone lead byte is not
        EXPECT_FALSE(ok);
        continue;
      }
      EXPECT_FALSE(ok);
      EXPECT_EQ(r.error().column, k + 2) << r.error().to_string();
    }
  }
}

}  // namespace
}  // namespace kestro::json
