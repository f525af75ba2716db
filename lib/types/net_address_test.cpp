#include "types/net_address.hpp"

#include <gtest/gtest.h>

namespace kestro::types {
namespace {

std::string json_of(const NetworkAddress& a) {
  std::string out;
  json::JsonWriter w(out, json::NumberForm::source_text);
  a.write_json(w);
  return out;
}

TEST(NetworkAddress, ParsesHostsAndWritesTheirJsonForm) {
  struct Case {
    std::string text;
    std::string json;  // or the error message
    bool ok = true;
  };
  const std::vector<Case> cases = {
      {"example.com", R"({"Domain":"example.com"})"},
      {"Sts.Example.COM", R"({"Domain":"sts.example.com"})"},
      {"b\xC3\xBC"
       "cher.example",
       R"({"Domain":"xn--bcher-kva.example"})"},
      {"127.0.0.1", R"({"Ipv4":"127.0.0.1"})"},
      {"127.1", R"({"Ipv4":"127.0.0.1"})"},
      {"0x7f.1", R"({"Ipv4":"127.0.0.1"})"},
      {"[::1]", R"({"Ipv6":"::1"})"},
      {"[2001:DB8:0:0:0:0:0:1]", R"({"Ipv6":"2001:db8::1"})"},
      {"[ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff]",
       R"({"Ipv6":"ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff"})"},
      // An IPv4-mapped address ends in dotted decimal, however it was written.
      {"[::ffff:1.2.3.4]", R"({"Ipv6":"::ffff:1.2.3.4"})"},
      {"[::FFFF:102:304]", R"({"Ipv6":"::ffff:1.2.3.4"})"},
      {"[::1.2.3.4]", R"({"Ipv6":"::102:304"})"},
      {"", "empty host", false},
      {"exa mple.com", "", false},
      {"256.0.0.1", "", false},
      {"[::1", "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto a = NetworkAddress::parse(c.text);
    ASSERT_EQ(a.has_value(), c.ok);
    if (c.ok) {
      EXPECT_EQ(json_of(*a), c.json);
    } else if (!c.json.empty()) {
      EXPECT_EQ(a.error().message(), c.json);
    }
  }
  std::vector<NetworkAddress> list = {NetworkAddress::parse("a.example").value(),
                                      NetworkAddress::parse("[::1]").value(),
                                      NetworkAddress::parse("[::ffff:7f00:1]").value()};
  std::string out;
  json::JsonWriter w(out, json::NumberForm::source_text);
  write_json(w, list);
  EXPECT_EQ(out, R"([{"Domain":"a.example"},{"Ipv6":"::1"},{"Ipv6":"::ffff:127.0.0.1"}])");
}

TEST(ParseAgentControllerUrl, SchemeMustBeHttpOrHttps) {
  const std::string kScheme =
      "The value of KESTRO_AGENT_CONTROLLER should be in the format: \"http[s]://HOST:PORT\". "
      "Got: ";
  struct Case {
    std::string text;
    bool ok;
    std::string expected;  // href, or the message
  };
  const std::vector<Case> cases = {
      {"http://localhost:5000", true, "http://localhost:5000/"},
      {"HTTPS://LocalHost:5000/x", true, "https://localhost:5000/x"},
      {"https://127.0.0.1:443", true, "https://127.0.0.1/"},
      {"ftp://localhost", false, kScheme + "ftp://localhost/"},
      {"localhost:5000", false, kScheme + "localhost:5000"},
      {"127.0.0.1:5000", false, "relative URL without a base"},
      {"", false, "relative URL without a base"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto r = parse_agent_controller_url(c.text);
    ASSERT_EQ(r.has_value(), c.ok);
    EXPECT_EQ(c.ok ? r->href() : r.error().message(), c.expected);
  }
}

}  // namespace
}  // namespace kestro::types
