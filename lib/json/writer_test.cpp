#include "json/writer.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace kestro::json {
namespace {

TEST(JsonWriter, DoubleForms) {
  struct Case {
    double value;
    const char* text;
  };
  const Case cases[] = {
      {80.0, "80.0"},
      {0.00001, "0.00001"},
      {0.000015, "0.000015"},
      {1e15, "1000000000000000.0"},
      {1e16, "1e+16"},
      {1.5e-7, "1.5e-7"},
      {0.000009999, "9.999e-6"},
      {18446744073709551616.0, "1.8446744073709552e+19"},
      {2.5, "2.5"},
      {0.1, "0.1"},
      {-1234.5678, "-1234.5678"},
      {123456789012345.6, "123456789012345.6"},
      {0.0, "0.0"},
      {-0.0, "-0.0"},
      {5e-324, "5e-324"},
      {1.7976931348623157e308, "1.7976931348623157e+308"},
      {std::numeric_limits<double>::infinity(), "inf"},
      {-std::numeric_limits<double>::infinity(), "-inf"},
      {std::nan(""), "NaN"},
  };
  for (const Case& c : cases) {
    std::string out;
    append_double(out, c.value);
    EXPECT_EQ(out, c.text);
  }
}

TEST(JsonWriter, StringEscaping) {
  std::string out;
  append_json_string(out, std::string("q\" b\\ /\b\f\n\r\t\x01\x1f\x7f é\0", 19));
  EXPECT_EQ(out, "\"q\\\" b\\\\ /\\b\\f\\n\\r\\t\\u0001\\u001f\x7f é\\u0000\"");

  // Bytes that are not UTF-8 never reach the output: a stray continuation byte, a truncated
  // sequence before a quote, an overlong form and a surrogate each become U+FFFD per maximal
  // subpart, and the escaping still applies.
  out.clear();
  append_json_string(out,
                     "a\x80"
                     "b\xe2\x82\"\xc0\xaf\xed\xa0\x80");
  EXPECT_EQ(out,
            "\"a\uFFFD"
            "b\uFFFD\\\"\uFFFD\uFFFD\uFFFD\uFFFD\uFFFD\"");
}

// The first byte that is not plain ASCII, at every place of a text: before it everything is
// copied, from it on escaped and replaced as above.
TEST(JsonWriter, StringEscapingFromAnyFirstSpecialByte) {
  struct Special {
    std::string in;
    std::string out;
  };
  const Special specials[] = {{"\"", "\\\""},
                              {"\\", "\\\\"},
                              {"\x01", "\\u0001"},
                              {std::string(1, '\0'), "\\u0000"},
                              {"\x1F", "\\u001f"},
                              {"\n", "\\n"},
                              {"\xC3\xA9", "\xC3\xA9"},
                              {"\xFF", "\xEF\xBF\xBD"},
                              {"\xE2\x82", "\xEF\xBF\xBD"}};
  const std::string text = "abcdefghij~ \x7F/";
  std::string out;
  append_json_string(out, "");
  EXPECT_EQ(out, "\"\"");
  out.clear();
  append_json_string(out, text);
  EXPECT_EQ(out, "\"" + text + "\"");
  out = "x";
  append_json_string(out, text + text + text);
  EXPECT_EQ(out, "x\"" + text + text + text + "\"");
  for (const Special& sp : specials) {
    for (size_t at = 0; at <= text.size(); ++at) {
      out = "x";
      append_json_string(out, text.substr(0, at) + sp.in + text.substr(at) + "\"");
      EXPECT_EQ(out, "x\"" + text.substr(0, at) + sp.out + text.substr(at) + "\\\"\"")
          << at << " " << sp.out;
    }
  }
}

TEST(JsonWriter, CompactAndPrettyLayout) {
  JsonValue v(JsonObject{
      {"list", JsonValue(JsonArray{JsonValue(1), JsonValue(JsonArray{}), JsonValue(nullptr)})},
      {"empty", JsonValue(JsonObject{})},
      {"nested", JsonValue(JsonObject{{"Domain", JsonValue("a.example")}})},
      {"flag", JsonValue(false)},
      {"inf", JsonValue(std::numeric_limits<double>::infinity())},
  });
  EXPECT_EQ(
      to_compact_json(v, NumberForm::source_text),
      R"({"empty":{},"flag":false,"inf":null,"list":[1,[],null],"nested":{"Domain":"a.example"}})");
  EXPECT_EQ(to_pretty_json(v, NumberForm::source_text),
            "{\n"
            "  \"empty\": {},\n"
            "  \"flag\": false,\n"
            "  \"inf\": null,\n"
            "  \"list\": [\n"
            "    1,\n"
            "    [],\n"
            "    null\n"
            "  ],\n"
            "  \"nested\": {\n"
            "    \"Domain\": \"a.example\"\n"
            "  }\n"
            "}");
}

TEST(JsonWriter, StreamingKeepsWrittenOrder) {
  std::string out;
  JsonWriter w(out, NumberForm::source_text);
  w.begin_object()
      .key("network")
      .begin_object()
      .key("proxyPort")
      .number(uint64_t{8000})
      .key("sourceIP")
      .string("127.0.0.1")
      .end_object()
      .key("version")
      .string("1.0.0")
      .key("delta")
      .number(int64_t{-3})
      .end_object();
  EXPECT_EQ(
      out, R"({"network":{"proxyPort":8000,"sourceIP":"127.0.0.1"},"version":"1.0.0","delta":-3})");
}

}  // namespace
}  // namespace kestro::json
