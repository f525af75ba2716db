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

TEST(HeaderText, VisibleAsciiAndCaseFolding) {
  EXPECT_TRUE(is_visible_ascii(" ~\tA"));
  EXPECT_TRUE(is_visible_ascii(""));
  EXPECT_FALSE(is_visible_ascii("\x7f"));
  EXPECT_FALSE(is_visible_ascii("\x1f"));
  EXPECT_FALSE(is_visible_ascii("\xc3\xa9"));
  EXPECT_TRUE(equals_ignore_ascii_case("X-Amz-Date", "x-amz-DATE"));
  EXPECT_FALSE(equals_ignore_ascii_case("x-amz-date", "x-amz-dat"));
  EXPECT_FALSE(equals_ignore_ascii_case("\xc3\x89", "\xc3\xa9"));  // ASCII letters only
}

}  // namespace
}  // namespace kestro::http
