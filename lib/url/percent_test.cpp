#include "url/percent.hpp"

#include <gtest/gtest.h>

#include <string>

namespace kestro::url {
namespace {

TEST(PercentEncode, SetsDifferWhereTheStandardSaysSo) {
  // One row per byte that sets treat differently; "x" is encoded, "." is kept.
  struct Row {
    char byte;
    std::string_view c0, fragment, query, special_query, path, userinfo, component, form;
  };
  const Row rows[] = {
      {' ', ".", "x", "x", "x", "x", "x", "x", "x"},
      {'"', ".", "x", "x", "x", "x", "x", "x", "x"},
      {'#', ".", ".", "x", "x", "x", "x", "x", "x"},
      {'\'', ".", ".", ".", "x", ".", ".", ".", "x"},
      {'`', ".", "x", ".", ".", "x", "x", "x", "x"},
      {'?', ".", ".", ".", ".", "x", "x", "x", "x"},
      {'^', ".", ".", ".", ".", "x", "x", "x", "x"},
      {'{', ".", ".", ".", ".", "x", "x", "x", "x"},
      {'/', ".", ".", ".", ".", ".", "x", "x", "x"},
      {':', ".", ".", ".", ".", ".", "x", "x", "x"},
      {'@', ".", ".", ".", ".", ".", "x", "x", "x"},
      {'|', ".", ".", ".", ".", ".", "x", "x", "x"},
      {'%', ".", ".", ".", ".", ".", ".", "x", "x"},
      {'+', ".", ".", ".", ".", ".", ".", "x", "x"},
      {'&', ".", ".", ".", ".", ".", ".", "x", "x"},
      {'~', ".", ".", ".", ".", ".", ".", ".", "x"},
      {'!', ".", ".", ".", ".", ".", ".", ".", "x"},
      {'*', ".", ".", ".", ".", ".", ".", ".", "."},
      {'-', ".", ".", ".", ".", ".", ".", ".", "."},
      {'z', ".", ".", ".", ".", ".", ".", ".", "."},
      {'\x1F', "x", "x", "x", "x", "x", "x", "x", "x"},
      {'\x7F', "x", "x", "x", "x", "x", "x", "x", "x"},
      {'\x80', "x", "x", "x", "x", "x", "x", "x", "x"},
  };
  const EncodeSet sets[] = {EncodeSet::C0Control,    EncodeSet::Fragment,      EncodeSet::Query,
                            EncodeSet::SpecialQuery, EncodeSet::Path,          EncodeSet::Userinfo,
                            EncodeSet::Component,    EncodeSet::FormUrlencoded};
  for (const auto& r : rows) {
    const std::string_view want[] = {r.c0,   r.fragment, r.query,     r.special_query,
                                     r.path, r.userinfo, r.component, r.form};
    for (size_t i = 0; i < std::size(sets); ++i) {
      auto b = static_cast<unsigned char>(r.byte);
      EXPECT_EQ(in_encode_set(b, sets[i]), want[i] == "x") << int(b) << " set " << i;
    }
  }
  std::string out = "<";
  percent_encode_append(out, "a b\xC3\xA9/", EncodeSet::Path);
  EXPECT_EQ(out, "<a%20b%C3%A9/");
}

TEST(PercentDecode, DecodesOnlyCompleteEscapes) {
  EXPECT_EQ(percent_decode("%41%4a%4A+%zz%4%"), "AJJ+%zz%4%");
  EXPECT_EQ(percent_decode("%00%FF"), std::string("\0\xFF", 2));
  EXPECT_EQ(percent_decode(""), "");
}

TEST(FormUrlencoded, Serializer) {
  std::string out;
  append_form_urlencoded(out, "aZ09*-._ ~!'()&=+/%\xC3\xA9\n");
  EXPECT_EQ(out, "aZ09*-._+%7E%21%27%28%29%26%3D%2B%2F%25%C3%A9%0A");
  std::string pairs;
  append_form_pair(pairs, "a b", "c&d");
  append_form_pair(pairs, "", "");
  append_form_pair(pairs, "e", "=");
  EXPECT_EQ(pairs, "a+b=c%26d&=&e=%3D");
}

TEST(FormUrlencoded, Parser) {
  auto pairs = parse_form_urlencoded("a=1&&b=%41+c&=x&d&a=%zz&e=%FF&f=1=2&+=%2B");
  std::vector<FormPair> want = {{"a", "1"},   {"b", "A c"},          {"", "x"},    {"d", ""},
                                {"a", "%zz"}, {"e", "\xEF\xBF\xBD"}, {"f", "1=2"}, {" ", "+"}};
  EXPECT_EQ(pairs, want);
  EXPECT_TRUE(parse_form_urlencoded("").empty());
  EXPECT_TRUE(parse_form_urlencoded("&&").empty());
  // Serialising what was parsed and parsing it again gives the same pairs.
  std::string again;
  for (const auto& [n, v] : pairs) append_form_pair(again, n, v);
  EXPECT_EQ(parse_form_urlencoded(again), pairs);
}

TEST(Utf8Lossy, OneReplacementPerMaximalSubpart) {
  struct Case {
    std::string_view input, expected;
  };
  const Case cases[] = {
      {"plain", "plain"},
      {"\xC3\xA9\xF0\x9F\x98\x80", "\xC3\xA9\xF0\x9F\x98\x80"},
      {"\xE2\x82x", "\xEF\xBF\xBDx"},                            // truncated three-byte form
      {"\xF0\x9F\x98", "\xEF\xBF\xBD"},                          // truncated four-byte form
      {"\xC0\xAF", "\xEF\xBF\xBD\xEF\xBF\xBD"},                  // overlong: two subparts
      {"\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // surrogate
      {"\x80\xFF", "\xEF\xBF\xBD\xEF\xBF\xBD"},
  };
  for (const auto& c : cases) {
    std::string out;
    append_utf8_lossy(out, c.input);
    EXPECT_EQ(out, c.expected);
  }
}

}  // namespace
}  // namespace kestro::url
