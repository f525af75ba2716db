#include "http/headers.hpp"

#include <gtest/gtest.h>

namespace kestro::http {
namespace {

TEST(HeaderMap, NamesAreCaseInsensitiveAndKeepOrder) {
  HeaderMap h;
  ASSERT_TRUE(h.append("X-Multi", "a"));
  ASSERT_TRUE(h.append("Host", "example.com"));
  ASSERT_TRUE(h.append("x-multi", "b"));
  EXPECT_EQ(h.first("X-MULTI"), "a");
  EXPECT_EQ(h.all("x-multi"), (std::vector<std::string_view>{"a", "b"}));
  EXPECT_EQ(h.entries()[0].name, "x-multi");
  EXPECT_EQ(h.entries()[1].name, "host");

  ASSERT_TRUE(h.set("X-Multi", "c", true));
  ASSERT_EQ(h.size(), 2u);
  EXPECT_EQ(h.entries()[0].value, "c");  // the place of the first old value
  EXPECT_TRUE(h.entries()[0].sensitive);
  EXPECT_EQ(h.debug_string(), "x-multi: Sensitive\nhost: example.com");

  EXPECT_EQ(h.remove("HOST"), 1u);
  EXPECT_EQ(h.remove("host"), 0u);
  EXPECT_FALSE(h.contains("host"));
  EXPECT_EQ(h.first("absent"), std::nullopt);
}

TEST(HeaderMap, RefusesBadNamesAndValuesWithoutQuotingTheValue) {
  struct Case {
    std::string_view name, value;
    bool ok;
  };
  const Case cases[] = {
      {"x-ok", "a\tb \x80\xff", true},     // tabs and obs-text are allowed
      {"!#$%&'*+-.^_`|~09az", "v", true},  // every token character
      {"", "v", false},
      {"bad name", "v", false},
      {"bad:name", "v", false},
      {"bad\r\nname", "v", false},
      {"caf\xc3\xa9", "v", false},
      {"x", "secret\r\nInjected: 1", false},
      {"x", "secret\nx", false},
      {"x", std::string_view("se\0cret", 7), false},
  };
  for (const auto& c : cases) {
    HeaderMap h;
    auto appended = h.append(c.name, c.value);
    auto set = h.set(c.name, c.value);
    EXPECT_EQ(appended.has_value(), c.ok) << c.name;
    EXPECT_EQ(set.has_value(), c.ok) << c.name;
    if (!c.ok) {
      EXPECT_TRUE(h.empty());
      EXPECT_EQ(appended.error().message().find("secret"), std::string::npos);
    }
  }
  HeaderMap h;
  auto bad_value = h.append("X-Key", "secret\r\n");
  EXPECT_TRUE(bad_value.error().is(HttpError::InvalidHeaderValue));
  EXPECT_EQ(bad_value.error().message(), "invalid HTTP header value for header 'X-Key'");
  auto bad_name = h.set("x y", "v");
  EXPECT_TRUE(bad_name.error().is(HttpError::InvalidHeaderName));
  EXPECT_EQ(bad_name.error().message(), "invalid HTTP header name");
}

TEST(HeaderText, ByteRulesAtTheirBoundaries) {
  // One byte alone and between two letters, under each rule: a token, the bytes of a field value
  // and what the header map takes.
  struct Case {
    unsigned char byte;
    bool token, field_value, no_cr_lf_nul;
  };
  const Case cases[] = {
      {0x00, false, false, false}, {0x01, false, false, true},  {0x09, false, true, true},
      {0x0A, false, false, false}, {0x0D, false, false, false}, {0x1F, false, false, true},
      {0x20, false, true, true},   {0x21, true, true, true},    {0x22, false, true, true},
      {0x28, false, true, true},   {0x2C, false, true, true},   {0x2F, false, true, true},
      {0x3A, false, true, true},   {0x40, false, true, true},   {0x5B, false, true, true},
      {0x5C, false, true, true},   {0x7B, false, true, true},   {0x7C, true, true, true},
      {0x7D, false, true, true},   {0x7E, true, true, true},    {0x7F, false, false, true},
      {0x80, false, true, true},   {0xFF, false, true, true},
  };
  for (const Case& c : cases) {
    const std::string alone(1, static_cast<char>(c.byte));
    const std::string inside = "a" + alone + "z";
    EXPECT_EQ(is_token(alone), c.token) << int{c.byte};
    EXPECT_EQ(is_token(inside), c.token) << int{c.byte};
    EXPECT_EQ(is_field_value(alone), c.field_value) << int{c.byte};
    EXPECT_EQ(is_field_value(inside), c.field_value) << int{c.byte};
    EXPECT_EQ(has_no_cr_lf_nul(alone), c.no_cr_lf_nul) << int{c.byte};
    EXPECT_EQ(has_no_cr_lf_nul(inside), c.no_cr_lf_nul) << int{c.byte};
  }
  // Every token character, and no other byte.
  const std::string_view tchars =
      "!#$%&'*+-.^_`|~0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";
  for (int b = 0; b < 256; ++b) {
    const bool want = tchars.find(static_cast<char>(b)) != std::string_view::npos;
    EXPECT_EQ(is_token_char(static_cast<unsigned char>(b)), want) << b;
  }
  // The empty text is no token, but is a field value and is taken by the map.
  EXPECT_FALSE(is_token(""));
  EXPECT_TRUE(is_field_value(""));
  EXPECT_TRUE(has_no_cr_lf_nul(""));
  // Leading and trailing blanks are bytes like any other to the field-value rule.
  EXPECT_TRUE(is_field_value(" \tBearer x\t "));
  EXPECT_TRUE(is_field_value("caf\xc3\xa9"));
  EXPECT_FALSE(is_field_value(std::string_view("a\0b", 3)));
  EXPECT_FALSE(has_no_cr_lf_nul(std::string_view("a\0b", 3)));
}

}  // namespace
}  // namespace kestro::http
