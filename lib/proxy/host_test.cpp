#include "proxy/host.hpp"

#include <gtest/gtest.h>

namespace kestro::proxy {
namespace {

struct HostCase {
  std::string input;
  std::optional<ParsedHost> parsed;
  std::string error;
};

TEST(ParseHostHeader, Table) {
  const std::string label63(63, 'a');
  const std::string name253 = label63 + "." + label63 + "." + label63 + "." + std::string(61, 'b');
  const HostCase cases[] = {
      {"1.2.3.4:8080", ParsedHost{"1.2.3.4", 8080}, ""},
      {"1.2.3.4", ParsedHost{"1.2.3.4", std::nullopt}, ""},
      {"255.0.10.1:1", ParsedHost{"255.0.10.1", 1}, ""},
      {"01.2.3.4:80", ParsedHost{"01.2.3.4", 80}, ""},  // not an address: a name, kept as written
      {"[::1]:9000", ParsedHost{"::1", 9000}, ""},
      {"::1", ParsedHost{"::1", std::nullopt}, ""},
      {"[::1]", std::nullopt, "Invalid hostname: ["},
      {"h:443", ParsedHost{"h", 443}, ""},
      {"h:abc", ParsedHost{"h", std::nullopt}, ""},
      {"h:70000", ParsedHost{"h", std::nullopt}, ""},
      {"h:+8", ParsedHost{"h", 8}, ""},
      {"h:", ParsedHost{"h", std::nullopt}, ""},
      {"h:1:2", std::nullopt, "Invalid host: h"},
      {"", std::nullopt, "Invalid hostname: "},
      {"a_b", std::nullopt, "Invalid hostname: a_b"},
      {"-a.b", std::nullopt, "Invalid hostname: -a.b"},
      {"a..b", std::nullopt, "Invalid hostname: a..b"},
      {"caf\xc3\xa9.test", std::nullopt, "Invalid hostname: caf\xc3\xa9.test"},
      {std::string(64, 'a'), std::nullopt, "Invalid hostname: " + std::string(64, 'a')},
      {name253, ParsedHost{name253, std::nullopt}, ""},
      {name253 + "b", std::nullopt, "Invalid hostname: " + name253 + "b"},
      // An address followed by a NUL and more is no address (the C parser stops at the NUL).
      {std::string("1.2.3.4\0x", 9), std::nullopt, std::string("Invalid hostname: 1.2.3.4\0x", 27)},
      {std::string("[::1\0x:0]:9000", 14), std::nullopt, "Invalid hostname: ["},
      {std::string("1.2.3.4\0:80", 11), std::nullopt,
       std::string("Invalid hostname: 1.2.3.4\0", 26)},
  };
  for (const auto& c : cases) {
    auto got = parse_host_header(c.input);
    if (c.parsed) {
      ASSERT_TRUE(got.has_value()) << c.input << ": " << got.error().message();
      EXPECT_EQ(*got, *c.parsed) << c.input;
    } else {
      ASSERT_FALSE(got.has_value()) << c.input;
      EXPECT_EQ(got.error().message(), c.error) << c.input;
    }
  }
}

TEST(RedactHeaders, MasksSensitiveNamesWhateverTheirCase) {
  HeaderList request = {{"Authorization", "Bearer s3cr3t"}, {"Proxy-Authorization", "Basic x"},
                        {"x-vault-token", "t"}, {"Accept", "*/*"}, {"set-cookie", "a=b"}};
  redact_request_headers(request);
  EXPECT_EQ(request[0].second, kRedacted);
  EXPECT_EQ(request[0].first, "Authorization");
  EXPECT_EQ(request[1].second, kRedacted);
  EXPECT_EQ(request[2].second, kRedacted);
  EXPECT_EQ(request[3].second, "*/*");
  EXPECT_EQ(request[4].second, "a=b");
  HeaderList response = {{"Set-Cookie", "a=b"}, {"authorization", "x"}};
  redact_response_headers(response);
  EXPECT_EQ(response[0].second, kRedacted);
  EXPECT_EQ(response[1].second, "x");
}

}  // namespace
}  // namespace kestro::proxy
