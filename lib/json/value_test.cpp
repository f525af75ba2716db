#include "json/value.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <string>

#include "json/writer.hpp"

namespace kestro::json {
namespace {

JsonValue parse(std::string_view text) {
  auto v = parse_json_value(text);
  EXPECT_TRUE(v.has_value()) << text << ": " << v.error().message();
  return v ? *v : JsonValue();
}

TEST(JsonValue, ObjectsAreOrderedByKeyBytesAndLaterDuplicatesWin) {
  JsonValue v = parse(R"({"b":1,"a":2,"B":3,"é":4,"a":5})");
  EXPECT_EQ(to_compact_json(v, NumberForm::source_text), R"({"B":3,"a":5,"b":1,"é":4})");
}

TEST(JsonValue, NumbersKeepTheirTextUntilReplaced) {
  JsonValue v = parse(R"({"a":1.50,"b":1e2,"c":18446744073709551616,"d":-0,"e":[0.1E-3]})");
  EXPECT_EQ(to_compact_json(v, NumberForm::source_text),
            R"({"a":1.50,"b":1e2,"c":18446744073709551616,"d":-0,"e":[0.1E-3]})");
  EXPECT_EQ(to_compact_json(v, NumberForm::standard),
            R"({"a":1.5,"b":100.0,"c":1.8446744073709552e+19,"d":-0.0,"e":[0.0001]})");
  (*v.as_object())["a"] = JsonValue(1.5);
  (*v.as_object())["b"] = JsonValue(100);
  EXPECT_EQ(to_compact_json(v, NumberForm::source_text),
            R"({"a":1.5,"b":100,"c":18446744073709551616,"d":-0,"e":[0.1E-3]})");
}

TEST(JsonValue, NumberClassification) {
  struct Case {
    const char* text;
    JsonNumber::Kind kind;
    double value;
  };
  using K = JsonNumber::Kind;
  const Case cases[] = {
      {"0", K::unsigned_integer, 0},
      {"18446744073709551615", K::unsigned_integer, 18446744073709551615.0},
      {"18446744073709551616", K::floating, 18446744073709551616.0},
      {"-9223372036854775808", K::signed_integer, -9223372036854775808.0},
      {"-9223372036854775809", K::floating, -9223372036854775809.0},
      {"-0", K::floating, -0.0},
      {"1e-400", K::floating, 0.0},
      {"-1e-400", K::floating, -0.0},
      {"1e-310", K::floating, 1e-310},
      {"2.2250738585072011e-308", K::floating, 2.2250738585072011e-308},
      {"1e-99999999999999999999999", K::floating, 0.0},
      {"0.0000000000000000000000000000000000000000001e-300", K::floating, 0.0},
      {"1.7976931348623157e308", K::floating, 1.7976931348623157e308},
      {"9007199254740993", K::unsigned_integer, 9007199254740992.0},
  };
  for (const Case& c : cases) {
    JsonValue v = parse(c.text);
    ASSERT_TRUE(v.as_number().has_value()) << c.text;
    EXPECT_EQ(v.as_number()->kind(), c.kind) << c.text;
    EXPECT_EQ(v.as_number()->as_f64(), c.value) << c.text;
    EXPECT_EQ(std::signbit(v.as_number()->as_f64()), std::signbit(c.value)) << c.text;
  }
  EXPECT_EQ(parse("-9223372036854775808").as_number()->as_i64(), INT64_MIN);
  EXPECT_EQ(parse("18446744073709551615").as_number()->as_u64(), UINT64_MAX);
}

TEST(JsonValue, LongDigitStringsRoundCorrectly) {
  // 0.1 written with 900 digits of 9s after a long run of zeros still rounds to nearest.
  std::string many = "0." + std::string(850, '0') + "1";
  EXPECT_EQ(parse(many).as_number()->as_f64(), 0.0);
  std::string near_one = "0." + std::string(900, '9');
  EXPECT_EQ(parse(near_one).as_number()->as_f64(), 1.0);
  std::string big = "1" + std::string(308, '0');
  EXPECT_EQ(parse(big).as_number()->as_f64(), 1e308);
  auto too_big = parse_json_value("1" + std::string(309, '0'));
  ASSERT_FALSE(too_big);
  EXPECT_EQ(too_big.error().message(), "number out of range at line 1 column 310");
  auto huge_negative = parse_json_value("[" + std::string("1e") + std::string(30, '9') + "]");
  ASSERT_FALSE(huge_negative);
  EXPECT_EQ(huge_negative.error().message(), "number out of range at line 1 column 33");
  auto tiny_mantissa_big_exp = parse_json_value("0." + std::string(500, '0') + "1e400");
  ASSERT_TRUE(tiny_mantissa_big_exp);
  EXPECT_EQ(tiny_mantissa_big_exp->as_number()->as_f64(), 1e-101);
}

TEST(JsonValue, PointerLookup) {
  JsonValue v = parse(R"({"a":{"b":1,"":2,"x/y":3,"m~n":4,"~2":5,"~":6},
                          "items":[{"id":7},8],"s":"t"})");
  struct Case {
    const char* pointer;
    const char* expected;  // compact text, or nullptr for nothing
  };
  const Case cases[] = {
      {"", nullptr},  // checked below: the whole document
      {"/a/b", "1"},
      {"/a/", "2"},
      {"/a/x~1y", "3"},
      {"/a/m~0n", "4"},
      {"/a/~2", "5"},
      {"/a/~", "6"},
      {"/items/0/id", "7"},
      {"/items/1", "8"},
      {"/items/01", nullptr},
      {"/items/-", nullptr},
      {"/items/2", nullptr},
      {"/items/+1", nullptr},
      {"/items/99999999999999999999999", nullptr},
      {"/s/0", nullptr},
      {"/missing", nullptr},
      {"a", nullptr},
      {"/a/b/c", nullptr},
  };
  EXPECT_EQ(v.pointer(""), &v);
  for (const Case& c : cases) {
    if (std::string_view(c.pointer).empty()) continue;
    const JsonValue* found = std::as_const(v).pointer(c.pointer);
    if (c.expected == nullptr) {
      EXPECT_EQ(found, nullptr) << c.pointer;
    } else {
      ASSERT_NE(found, nullptr) << c.pointer;
      EXPECT_EQ(to_compact_json(*found, NumberForm::source_text), c.expected) << c.pointer;
    }
  }
  JsonValue* id = v.pointer("/items/0");
  ASSERT_NE(id, nullptr);
  id->as_object()->insert_or_assign("id", JsonValue("new"));
  v.as_object()->erase("a");
  EXPECT_EQ(to_compact_json(v, NumberForm::source_text), R"({"items":[{"id":"new"},8],"s":"t"})");
}

// Texts on either side of what a value holds inline (number texts of 6 and 7 bytes, strings of 14
// and 15) keep their bytes through copies, moves and writing.
TEST(JsonValue, InlineAndBlockTextsKeepTheirBytes) {
  const std::string text =
      R"(["","a","abcdefghijklmn","abcdefghijklmno","\u0000x\n",0,-12345,1234567,)"
      R"(-0.0e+1,1.500000,18446744073709551616,"é€😀 twelve bytes more"])";
  JsonValue v = parse(text);
  EXPECT_EQ(to_compact_json(v, NumberForm::source_text),
            R"(["","a","abcdefghijklmn","abcdefghijklmno","\u0000x\n",0,-12345,1234567,)"
            R"(-0.0e+1,1.500000,18446744073709551616,"é€😀 twelve bytes more"])");
  const JsonArray& a = *v.as_array();
  EXPECT_EQ(*a[2].as_string(), "abcdefghijklmn");
  EXPECT_EQ(*a[3].as_string(), "abcdefghijklmno");
  EXPECT_EQ(*a[4].as_string(), std::string_view("\0x\n", 3));
  EXPECT_EQ(a[6].as_number()->source_text(), "-12345");
  EXPECT_EQ(*a[6].as_number()->as_i64(), -12345);
  EXPECT_EQ(a[7].as_number()->source_text(), "1234567");
  EXPECT_EQ(*a[7].as_number()->as_u64(), 1234567u);
  EXPECT_EQ(a[9].as_number()->as_f64(), 1.5);
  EXPECT_EQ(a[10].as_number()->kind(), JsonNumber::Kind::floating);

  JsonValue copy = v;
  EXPECT_EQ(copy, v);
  EXPECT_EQ(to_compact_json(copy, NumberForm::source_text),
            to_compact_json(v, NumberForm::source_text));
  JsonValue moved = std::move(copy);
  EXPECT_TRUE(copy.is_null());  // NOLINT(bugprone-use-after-move): a moved-from value is null
  EXPECT_EQ(moved, v);
  (*moved.as_array())[3] = JsonValue("changed");
  EXPECT_NE(moved, v);
  EXPECT_EQ(*a[3].as_string(), "abcdefghijklmno");  // the copy owns its own blocks

  // A value takes an element of itself.
  JsonValue nested = parse(R"({"a":[{"b":"a string longer than inline"}]})");
  nested = *nested.pointer("/a/0");
  EXPECT_EQ(to_compact_json(nested, NumberForm::source_text),
            R"({"b":"a string longer than inline"})");
  nested = std::move(*nested.pointer("/b"));
  EXPECT_EQ(*nested.as_string(), "a string longer than inline");
}

// Objects are sorted vectors: lookups, inserts anywhere, replacement, erasure and repeated keys
// behave as an ordered map's, and a long object read from text in any key order comes out sorted
// with the later of repeated keys.
TEST(JsonValue, ObjectMembersStayOrderedAndUnique) {
  JsonObject o{{"m", 1}, {"c", 2}, {"x", 3}, {"c", 4}};  // the first of repeated keys, as a map
  EXPECT_EQ(to_compact_json(JsonValue(o), NumberForm::standard), R"({"c":2,"m":1,"x":3})");
  EXPECT_TRUE(o.emplace("a", 5).second);
  EXPECT_FALSE(o.emplace("a", 6).second);
  EXPECT_FALSE(o.insert_or_assign("m", "v").second);
  o["z"] = JsonValue(true);
  o["d"];
  EXPECT_EQ(o.erase("x"), 1u);
  EXPECT_EQ(o.erase("x"), 0u);
  EXPECT_EQ(to_compact_json(JsonValue(o), NumberForm::standard),
            R"({"a":5,"c":2,"d":null,"m":"v","z":true})");
  EXPECT_TRUE(o.contains("d"));
  EXPECT_EQ(o.find("b"), o.end());
  EXPECT_EQ(o.find("c")->second, JsonValue(2));
  EXPECT_EQ(o.erase(o.find("a"))->first, "c");

  std::string text = "{";
  std::string expected = "{";
  constexpr int n = 3000;
  for (int i = n - 1; i >= 0; --i)
    text += "\"k" + std::to_string(i % 1000) + "\":" + std::to_string(i) + ",";
  text.back() = '}';
  JsonValue v = parse(text);
  const JsonObject& read = *v.as_object();
  ASSERT_EQ(read.size(), 1000u);
  for (const auto& [key, value] : read) {
    ASSERT_EQ(value, JsonValue(std::stoi(key.substr(1))));  // the last of "k7":2007, 1007, 7
  }
  EXPECT_TRUE(
      std::is_sorted(read.begin(), read.end(),
                     [](const JsonMember& a, const JsonMember& b) { return a.first < b.first; }));
}

TEST(JsonValue, EqualityIgnoresNumberText) {
  EXPECT_EQ(parse("[1.0, 2, -3]"), parse("[1.00, 2, -3]"));
  EXPECT_NE(parse("1"), parse("1.0"));
  EXPECT_EQ(parse("{\"a\":1}"), JsonValue(JsonObject{{"a", JsonValue(1)}}));
}

}  // namespace
}  // namespace kestro::json
