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

}  // namespace
}  // namespace kestro
