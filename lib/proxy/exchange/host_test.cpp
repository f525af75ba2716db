#include "proxy/exchange/host.hpp"

#include <gtest/gtest.h>

#include "proxy/filters/host_header_checker.hpp"
#include "proxy/http1/tunnel.hpp"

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

TEST(SplitHostAndPort, TakesTheTextAsItStands) {
  const std::pair<std::string, std::optional<ParsedHost>> cases[] = {
      {"my_db", ParsedHost{"my_db", std::nullopt}},
      {"my_db:5432", ParsedHost{"my_db", 5432}},
      {"svc.test.", ParsedHost{"svc.test.", std::nullopt}},
      {"svc.test.:x", ParsedHost{"svc.test.", std::nullopt}},
      {"[::1]", ParsedHost{"::1", std::nullopt}},
      {"[::1]:80", ParsedHost{"::1", 80}},
      {"[zz]:80", std::nullopt},
      {"[1.2.3.4]:80", std::nullopt},
      {"[::1]x", std::nullopt},
      {"a:1:2", std::nullopt},
      {"", ParsedHost{"", std::nullopt}},
  };
  for (const auto& [input, expected] : cases)
    EXPECT_EQ(split_host_and_port(input), expected) << input;
}

TEST(ForwardableHostName, AllowsUnderscoresAndATrailingDot) {
  EXPECT_TRUE(is_forwardable_host_name("my_db"));
  EXPECT_TRUE(is_forwardable_host_name("svc.test."));
  EXPECT_TRUE(is_forwardable_host_name("_srv._tcp.a-b.test"));
  EXPECT_TRUE(is_forwardable_host_name(std::string(254, 'a')));
  EXPECT_FALSE(is_forwardable_host_name(std::string(255, 'a')));
  EXPECT_FALSE(is_forwardable_host_name(""));
  for (std::string_view bad : {"a b", "a%20b", "*.test", "a@b", "caf\xc3\xa9", "a/b", "a:b"}) {
    EXPECT_FALSE(is_forwardable_host_name(bad)) << bad;
  }
}

TEST(SameHost, NamesIgnoreCaseAddressesCompareByValue) {
  EXPECT_TRUE(same_host("Svc.Test", "svc.test"));
  EXPECT_TRUE(same_host("[::1]", "::1"));
  EXPECT_TRUE(same_host("[0:0::1]", "[::1]"));
  EXPECT_FALSE(same_host("svc.test", "svc.test."));
  EXPECT_FALSE(same_host("localhost", "127.0.0.1"));
  EXPECT_FALSE(same_host("127.0.0.1", "127.0.0.2"));
}

TEST(ConnectAuthority, Table) {
  struct Case {
    std::string target;
    std::optional<std::pair<std::string, uint16_t>> parsed;
  };
  const Case cases[] = {
      {"svc.test:443", std::pair<std::string, uint16_t>{"svc.test", 443}},
      {"user:pw@svc.test:443", std::pair<std::string, uint16_t>{"svc.test", 443}},
      {"[::1]:5432", std::pair<std::string, uint16_t>{"[::1]", 5432}},
      {"my_db:5432", std::pair<std::string, uint16_t>{"my_db", 5432}},
      {"svc.test.:443", std::pair<std::string, uint16_t>{"svc.test.", 443}},
      {"svc.test", std::nullopt},
      {"svc.test:", std::nullopt},
      {":443", std::nullopt},
      {":0", std::nullopt},
      {"svc.test:0", std::nullopt},
      {"svc.test:65536", std::nullopt},
      {"[zz]:443", std::nullopt},
      {"a*b:443", std::nullopt},
      {"http://svc.test:443/", std::nullopt},
      {"/svc.test:443", std::nullopt},
      {"*", std::nullopt},
  };
  for (const auto& c : cases) {
    auto uri = http::RequestUri::parse(c.target);
    ASSERT_TRUE(uri) << c.target;
    auto got = parse_connect_authority(*uri);
    if (c.parsed) {
      ASSERT_TRUE(got) << c.target << ": " << got.error().message();
      EXPECT_EQ(*got, *c.parsed) << c.target;
    } else {
      EXPECT_FALSE(got) << c.target;
    }
  }
}

TEST(HostNamesTunnel, TheTunnelsHostAndAnyPortItGives) {
  const TunnelTarget tunnel{"bearer.demo.test", 443};
  const TunnelTarget v6{"[::1]", 8443};
  const std::tuple<std::string, TunnelTarget, bool> cases[] = {
      {"bearer.demo.test", tunnel, true},
      {"Bearer.Demo.Test:443", tunnel, true},
      {"bearer.demo.test:8443", tunnel, false},
      {"query.demo.test", tunnel, false},
      {"bearer.demo.test.", tunnel, false},
      {"[::1]:8443", v6, true},
      {"[::1]", v6, true},
      {"::1", v6, true},
      {"[::2]:8443", v6, false},
      {"a:1:2", tunnel, false},
      {"", tunnel, false},
      {"my_db", TunnelTarget{"my_db", 443}, true},
  };
  for (const auto& [host, target, expected] : cases) {
    EXPECT_EQ(filters::host_names_tunnel(host, target), expected) << host << " in " << target.host;
  }
}

TEST(RedactHeaders, MasksSensitiveNamesWhateverTheirCase) {
  HeaderList request = {{"Authorization", "Bearer s3cr3t"},
                        {"Proxy-Authorization", "Basic x"},
                        {"x-vault-token", "t"},
                        {"Accept", "*/*"},
                        {"set-cookie", "a=b"}};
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
