#include "json/reader.hpp"

#include <gtest/gtest.h>

#include "json/record_fixtures.hpp"
#include "json/value.hpp"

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

Result<std::string> reject(std::string text) { return fail("rejected " + text); }

// Conversion failures inside a list read from text keep a position their message carries.
TEST(JsonTextReader, ConversionMessageWithPositionSurvivesSettling) {
  using Reader = ListOf<Converted<std::string, reject>>;
  auto own = read_json<std::vector<std::string>, Reader>(R"(["p at line 9 column 9", 1])");
  ASSERT_FALSE(own);
  EXPECT_EQ(own.error().message(), "rejected p at line 9 column 9");
  auto settled = read_json<std::vector<std::string>, Reader>(R"(["p"  ,  1])");
  ASSERT_FALSE(settled);
  EXPECT_EQ(settled.error().message(), "rejected p at line 1 column 9");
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

// A long string of escapes is charged to the memory budget as it is decoded: the reading stops
// with the budget error where the decoded text passes the budget, long before the string's end,
// never having held the whole decoded text. Each shape is read as a bare string, as a generic
// value and as a member of an object.
TEST(JsonTextReader, AStringOfEscapesIsChargedAsItIsDecoded) {
  constexpr size_t kBudget = 64 * 1024;
  constexpr size_t kInput = 4 << 20;  // 4 MiB of escapes, 64 budgets' worth
  struct Case {
    const char* name;
    std::string_view unit;
  };
  const Case cases[] = {
      {"one-byte escapes", "\\n"},
      {"two-byte code points", "\\u00e9"},
      {"surrogate pairs", "\\ud83d\\ude00"},
      {"plain runs between escapes", "abcdefghijklmnop\\t"},
      {"non-ASCII between escapes", "\xC3\xA9\\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string body;
    body.reserve(kInput + c.unit.size());
    while (body.size() < kInput) body += c.unit;
    for (const char* shape : {"bare", "generic", "member"}) {
      SCOPED_TRACE(shape);
      const std::string shape_name = shape;
      std::string text = shape_name == "member" ? "{\"k\":\"" + body + "\"}" : "\"" + body + "\"";
      JsonTextReader reader(text);
      reader.set_memory_budget(kBudget);
      bool ok = false;
      if (shape_name == "bare") {
        char first = 0;
        ASSERT_TRUE(reader.peek_value(first));
        std::string_view s;
        ok = reader.read_string(s);
      } else {
        JsonValue v;
        ok = read_json_value(reader, v);
      }
      ASSERT_FALSE(ok);
      EXPECT_EQ(reader.error().message, "document exceeds the memory budget of 65536 bytes");
      // Stopped within a few budgets of input from the start, not at the closing quote.
      EXPECT_EQ(reader.error().line, 1u);
      EXPECT_LT(reader.error().column, 8 * kBudget) << reader.error().to_string();
      EXPECT_LE(reader.memory_used(), 2 * kBudget);
    }
  }
}

// Under a budget it fits in, the same decoding gives the whole text.
TEST(JsonTextReader, AStringOfEscapesWithinTheBudgetIsDecodedWhole) {
  std::string body;
  std::string expected;
  for (int k = 0; k < 10000; ++k) {
    body += "ab\\n\\u00e9\\ud83d\\ude00";
    expected += "ab\n\xC3\xA9\xF0\x9F\x98\x80";
  }
  std::string text = "\"" + body + "\"";
  JsonTextReader reader(text);
  reader.set_memory_budget(4 * expected.size());
  std::string_view s;
  char first = 0;
  ASSERT_TRUE(reader.peek_value(first));
  ASSERT_TRUE(reader.read_string(s)) << reader.error().to_string();
  EXPECT_EQ(s, expected);
  EXPECT_TRUE(reader.finish());
}

}  // namespace
}  // namespace kestro::json
