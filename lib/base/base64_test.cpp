#include "base/base64.hpp"

#include <gtest/gtest.h>

namespace kestro {
namespace {

TEST(Base64Url, DecodesUnpaddedUrlSafeTextStrictly) {
  struct Case {
    std::string_view input;
    std::optional<std::string> expected;
  };
  const Case cases[] = {
      // RFC 4648 vectors without their padding.
      {"", ""},
      {"Zg", "f"},
      {"Zm8", "fo"},
      {"Zm9v", "foo"},
      {"Zm9vYg", "foob"},
      {"Zm9vYmE", "fooba"},
      {"Zm9vYmFy", "foobar"},
      // The URL-safe alphabet.
      {"-_-_", "\xfb\xff\xbf"},
      {"_-8", "\xff\xef"},
      // Rejected: padding, the standard alphabet's own characters, a dangling character, unused
      // bits that are not zero, whitespace.
      {"Zg==", std::nullopt},
      {"Zm8=", std::nullopt},
      {"+/8", std::nullopt},
      {"Zm9vY", std::nullopt},
      {"Zh", std::nullopt},
      {"Zm9", std::nullopt},
      {"Zm 9v", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(decode_base64url_unpadded(c.input), c.expected) << c.input;
}

TEST(Base64, StandardAlphabetWithPaddingBothWays) {
  // RFC 4648 section 10.
  const std::pair<std::string_view, std::string_view> vectors[] = {
      {"", ""},
      {"f", "Zg=="},
      {"fo", "Zm8="},
      {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="},
      {"fooba", "Zm9vYmE="},
      {"foobar", "Zm9vYmFy"},
      {"\xfb\xff\xbf", "+/+/"},
  };
  for (const auto& [plain, encoded] : vectors) {
    EXPECT_EQ(encode_base64(plain), encoded);
    EXPECT_EQ(decode_base64(encoded), std::optional<std::string>(std::string(plain))) << encoded;
    std::string url(encoded);
    while (!url.empty() && url.back() == '=') url.pop_back();
    for (char& c : url) c = c == '+' ? '-' : c == '/' ? '_' : c;
    EXPECT_EQ(encode_base64url_unpadded(plain), url);
  }
  // Rejected: missing or misplaced padding, the URL-safe characters, unused bits, whitespace.
  for (std::string_view bad : {"Zg", "Zg=", "Z===", "Zg=a", "=Zg=", "-_-_", "Zh==", "Zm9 v"}) {
    EXPECT_EQ(decode_base64(bad), std::nullopt) << bad;
  }
}

}  // namespace
}  // namespace kestro
