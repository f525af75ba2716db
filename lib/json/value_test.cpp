#include "json/value.hpp"

#include <gtest/gtest.h>

#include <cmath>

#include "json/writer.hpp"

namespace kestro::json {
namespace {

JsonValue parse(std::string_view text) {
  auto v = parse_json_value(text);
  EXPECT_TRUE(v.has_value()) << text << ": " << v.error().to_string();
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
    ASSERT_NE(v.as_number(), nullptr) << c.text;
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
  EXPECT_EQ(too_big.error().to_string(), "number out of range at line 1 column 310");
  auto huge_negative = parse_json_value("[" + std::string("1e") + std::string(30, '9') + "]");
  ASSERT_FALSE(huge_negative);
  EXPECT_EQ(huge_negative.error().message, "number out of range");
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

TEST(JsonValue, EqualityIgnoresNumberText) {
  EXPECT_EQ(parse("[1.0, 2, -3]"), parse("[1.00, 2, -3]"));
  EXPECT_NE(parse("1"), parse("1.0"));
  EXPECT_EQ(parse("{\"a\":1}"), JsonValue(JsonObject{{"a", JsonValue(1)}}));
}

}  // namespace
}  // namespace kestro::json
