#include <gtest/gtest.h>

#include "controlplane/payload_http_error.hpp"

namespace kestro::controlplane {
namespace {

TEST(UnsuccessfulResponseError, Text) {
  Error e = unsuccessful_response_error("Failed OIDC discovery at",
                                        "https://t.id.example.com/.well-known/openid-configuration",
                                        "404 Not Found", "not here");
  EXPECT_EQ(format_error_chain(e),
            "Failed OIDC discovery at https://t.id.example.com/.well-known/openid-configuration: "
            "404 Not Found, body: not here");
  EXPECT_TRUE(e.is(PayloadError::UnsuccessfulResponse));
  EXPECT_EQ(e.cause(), nullptr);
}

TEST(UnsuccessfulResponseError, BodyExcerptIs2048ScalarValues) {
  struct Case {
    std::string name;
    std::string body;
    std::string kept;
  };
  const std::string e_acute = "\xC3\xA9";   // 2 bytes
  const std::string emoji = "\xF0\x9F\x98\x80";  // 4 bytes
  std::string mixed;
  for (int i = 0; i < 2047; ++i) mixed += e_acute;
  const std::vector<Case> cases = {
      {"10000 ASCII characters", std::string(10000, 'x'), std::string(2048, 'x')},
      {"exactly 2048", std::string(2048, 'y'), std::string(2048, 'y')},
      {"short", "abc", "abc"},
      {"empty", "", ""},
      {"multi-byte characters are counted as one each", mixed + emoji + emoji, mixed + emoji},
  };
  for (const Case& c : cases) {
    Error e = unsuccessful_response_error("Failed to fetch JWKS from", "https://h/jwks",
                                          "500 Internal Server Error", c.body);
    EXPECT_EQ(e.message(),
              "Failed to fetch JWKS from https://h/jwks: 500 Internal Server Error, body: " + c.kept)
        << c.name;
  }
}

}  // namespace
}  // namespace kestro::controlplane
