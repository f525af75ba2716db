#include "url/host.hpp"

#include <gtest/gtest.h>

#include <string>

namespace kestro::url {
namespace {

// Parses `input` with special-scheme rules and renders the outcome: "domain:<name>",
// "ipv4:<dotted>", "ipv6:<text>" or "error:<message>".
std::string describe(std::string_view input, bool opaque = false) {
  auto host = parse_host(input, opaque);
  if (!host) return "error:" + host.error().message();
  struct Visitor {
    std::string operator()(const Domain& d) const { return "domain:" + d.name; }
    std::string operator()(const Ipv4Address& a) const { return "ipv4:" + to_string(a); }
    // The host serializer's form, without its brackets.
    std::string operator()(const Ipv6Address& a) const {
      std::string text = to_string(Host{a});
      return "ipv6:" + text.substr(1, text.size() - 2);
    }
    std::string operator()(const OpaqueHost& h) const { return "opaque:" + h.text; }
    std::string operator()(const EmptyHost&) const { return "empty"; }
  };
  return std::visit(Visitor{}, *host);
}

struct Case {
  std::string_view input;
  std::string_view expected;
};

TEST(HostParse, Ipv4NumberForms) {
  const Case cases[] = {
      {"127.0.0.1", "ipv4:127.0.0.1"},
      {"127.1", "ipv4:127.0.0.1"},   // the last part fills the remaining bytes
      {"0x7f.1", "ipv4:127.0.0.1"},  // hexadecimal part
      {"0X7F.0.0.1", "ipv4:127.0.0.1"},
      {"0177.0.0.1", "ipv4:127.0.0.1"},  // octal part
      {"0x7F000001", "ipv4:127.0.0.1"},  // one 32-bit number
      {"2130706433", "ipv4:127.0.0.1"},
      {"4294967295", "ipv4:255.255.255.255"},
      {"1.2.65535", "ipv4:1.2.255.255"},
      {"1.16777215", "ipv4:1.255.255.255"},
      {"0x", "ipv4:0.0.0.0"},  // "0x" alone is zero
      {"00", "ipv4:0.0.0.0"},
      {"1.2.3.4.", "ipv4:1.2.3.4"},                 // one trailing dot is dropped
      {"255.255.255.255", "ipv4:255.255.255.255"},  // 255 is the largest leading part
      {"255.1", "ipv4:255.0.0.1"},
      {"0xff.0377.255.0", "ipv4:255.255.255.0"},
      {"1.2.3.255", "ipv4:1.2.3.255"},
      {"0x0.0x0.0x0.0x0", "ipv4:0.0.0.0"},
      // Domain-to-ASCII and percent-decoding come first, so these are addresses too.
      {"\xEF\xBC\x91\xEF\xBC\x92\xEF\xBC\x97.0.0.1", "ipv4:127.0.0.1"},  // fullwidth digits
      {"127.0.0.1%2e", "ipv4:127.0.0.1"},
      {"%30x7f.1", "ipv4:127.0.0.1"},
      {"4294967296", "error:invalid IPv4 address"},
      {"0x100000000", "error:invalid IPv4 address"},
      {"99999999999999999999999999", "error:invalid IPv4 address"},
      {"1.2.65536", "error:invalid IPv4 address"},
      {"1.2.3.256", "error:invalid IPv4 address"},
      {"1.256.3.4", "error:invalid IPv4 address"},
      {"256.256.256.256", "error:invalid IPv4 address"},
      {"256.1", "error:invalid IPv4 address"},
      {"0x100.0.0.1", "error:invalid IPv4 address"},
      {"1.0400.3.4", "error:invalid IPv4 address"},
      {"1.2.3.4.5", "error:invalid IPv4 address"},
      {"1..2", "error:invalid IPv4 address"},
      {".1", "error:invalid IPv4 address"},
      {"08", "error:invalid IPv4 address"},  // ends in digits, but 8 is no octal digit
      {"1.2.3.09", "error:invalid IPv4 address"},
      {"foo.09", "error:invalid IPv4 address"},  // a domain ending in a number must be IPv4
      {"foo.0x", "error:invalid IPv4 address"},
      {"foo.0x1f", "error:invalid IPv4 address"},
      {"foo.1.", "error:invalid IPv4 address"},
      // The last label is not a number, so these are domains.
      {"09.foo", "domain:09.foo"},
      {"0x1g", "domain:0x1g"},
      {"1.2.3.4a", "domain:1.2.3.4a"},
      {"foo.0x1g", "domain:foo.0x1g"},
  };
  for (const auto& c : cases) EXPECT_EQ(describe(c.input), c.expected) << c.input;
}

TEST(HostParse, Ipv6) {
  const Case cases[] = {
      {"[::]", "ipv6:::"},
      {"[::1]", "ipv6:::1"},
      {"[1::]", "ipv6:1::"},
      {"[0:0:0:0:0:0:0:1]", "ipv6:::1"},
      {"[2001:DB8::A]", "ipv6:2001:db8::a"},
      {"[0001:0db8:0000::0001]", "ipv6:1:db8::1"},
      {"[1:0:0:2:0:0:0:3]", "ipv6:1:0:0:2::3"},       // the longest zero run is compressed
      {"[1:0:0:2:0:0:3:4]", "ipv6:1::2:0:0:3:4"},     // of equal runs, the first
      {"[1:0:2:3:4:5:6:7]", "ipv6:1:0:2:3:4:5:6:7"},  // a single zero piece stays
      {"[1:2:3:4:5:6:7:8]", "ipv6:1:2:3:4:5:6:7:8"},
      {"[1:2:3:4:5:6:7::]", "ipv6:1:2:3:4:5:6:7:0"},
      {"[::ffff:192.168.0.1]", "ipv6:::ffff:c0a8:1"},  // embedded IPv4
      {"[::1.2.3.4]", "ipv6:::102:304"},
      {"[1:2:3:4:5:6:1.2.3.4]", "ipv6:1:2:3:4:5:6:102:304"},
      {"[::1", "error:invalid IPv6 address"},
      {"[", "error:invalid IPv6 address"},
      {"[]", "error:invalid IPv6 address"},
      {"[1:2:3:4:5:6:7]", "error:invalid IPv6 address"},
      {"[1:2:3:4:5:6:7:8:9]", "error:invalid IPv6 address"},
      {"[1::2::3]", "error:invalid IPv6 address"},
      {"[:1]", "error:invalid IPv6 address"},
      {"[1:]", "error:invalid IPv6 address"},
      {"[12345::]", "error:invalid IPv6 address"},
      {"[::g]", "error:invalid IPv6 address"},
      {"[::1.2.3]", "error:invalid IPv6 address"},
      {"[::1.2.3.4.5]", "error:invalid IPv6 address"},
      {"[::01.2.3.4]", "error:invalid IPv6 address"},
      {"[::256.0.0.1]", "error:invalid IPv6 address"},
      {"[::255.255.255.255]", "ipv6:::ffff:ffff"},
      {"[::1.2.3.256]", "error:invalid IPv6 address"},
      {"[::.1.2.3]", "error:invalid IPv6 address"},
      {"[1:2:3:4:5:6:7:1.2.3.4]", "error:invalid IPv6 address"},
      {"[::1]:80", "error:invalid IPv6 address"},
      {"[::1%1]", "error:invalid IPv6 address"},  // no zone identifiers in URLs
  };
  for (const auto& c : cases) EXPECT_EQ(describe(c.input), c.expected) << c.input;
}

// Long names are converted in groups of labels; the result must be that of the whole name.
TEST(HostParse, LongInternationalNamesConvertAsAWhole) {
  auto repeat = [](std::string_view s, size_t n) {
    std::string out;
    for (size_t i = 0; i < n; ++i) out += s;
    return out;
  };
  const std::string e = "\xC3\xA9";     // é
  const std::string alef = "\xD7\x90";  // א, right to left
  struct LongCase {
    std::string name, input, expected;
  };
  const LongCase cases[] = {
      {"many labels", repeat(e + ".", 3000) + "example",
       "domain:" + repeat("xn--9ca.", 3000) + "example"},
      {"trailing dot", repeat(e + ".", 1000), "domain:" + repeat("xn--9ca.", 1000)},
      {"empty labels across groups", repeat(e + "..", 500) + "x",
       "domain:" + repeat("xn--9ca..", 500) + "x"},
      {"a label longer than a group", repeat(e, 150) + ".x",
       "domain:" +
           [&] {
             std::string one = domain_to_ascii(repeat(e, 150)).value();
             return one + ".x";
           }()},
      {"fullwidth stops", repeat(e + "\xEF\xBC\x8E", 400) + "x",
       "domain:" + repeat("xn--9ca.", 400) + "x"},
      {"ideographic stops", repeat(e + "\xE3\x80\x82", 400) + "x",
       "domain:" + repeat("xn--9ca.", 400) + "x"},
      // In a name with a right-to-left label every label must pass the Bidi rule, however far
      // apart they are: "1a" (starting with a digit) fails it.
      {"bidi rule across the name", "1a." + repeat("a" + e + ".", 500) + alef,
       "error:invalid international domain name"},
      {"bidi rule across the name, ACE form", "1a." + repeat("a.", 500) + "xn--4db",
       "error:invalid international domain name"},
      {"left-to-right labels pass it", "a1." + repeat("a" + e + ".", 500) + alef,
       "domain:a1." + repeat("xn--a-bga.", 500) + "xn--4db"},
      {"no right-to-left label, no rule", "1a." + repeat("a" + e + ".", 500) + "x",
       "domain:1a." + repeat("xn--a-bga.", 500) + "x"},
      {"one bad label among many",
       repeat(e + ".", 500) +
           "a\xE2\x80\x8D"
           "b." +
           repeat(e + ".", 500) + "x",
       "error:invalid international domain name"},
  };
  for (const auto& c : cases) EXPECT_EQ(describe(c.input), c.expected) << c.name;
}

TEST(HostParse, AddressTextsOutsideUrlsUseTheMixedFormForMappedAddresses) {
  const Case cases[] = {
      {"::ffff:1.2.3.4", "::ffff:1.2.3.4"},
      {"::FFFF:102:304", "::ffff:1.2.3.4"},
      {"::ffff:0:0", "::ffff:0.0.0.0"},
      {"::ffff:255.255.255.255", "::ffff:255.255.255.255"},
      {"::1.2.3.4", "::102:304"},  // IPv4-compatible: hex pieces
      {"::fffe:1.2.3.4", "::fffe:102:304"},
      {"1::ffff:1.2.3.4", "1::ffff:102:304"},  // not in ::ffff:0:0/96
      {"::1", "::1"},
      {"2001:db8::1", "2001:db8::1"},
  };
  for (const auto& c : cases) {
    auto address = parse_ipv6(c.input);
    ASSERT_TRUE(address) << c.input;
    EXPECT_EQ(to_string(*address), c.expected) << c.input;
    std::string appended = "x";
    append_ipv6(appended, *address);
    EXPECT_EQ(appended, "x" + std::string(c.expected)) << c.input;
  }
  // URL hosts keep the hex pieces.
  EXPECT_EQ(to_string(Host{*parse_ipv6("::ffff:1.2.3.4")}), "[::ffff:102:304]");
}

TEST(HostParse, DomainsAndIdna) {
  const Case cases[] = {
      {"EXAMPLE.com", "domain:example.com"},
      {"example.com.", "domain:example.com."},
      {"ex%41mple.com", "domain:example.com"},  // percent-decoded first
      {"b\xC3\xBC"
       "cher.example",
       "domain:xn--bcher-kva.example"},
      {"B\xC3\x9C"
       "CHER.example",
       "domain:xn--bcher-kva.example"},
      {"%C3%BC.example", "domain:xn--tda.example"},
      {"fa\xC3\x9F.de", "domain:xn--fa-hia.de"},          // nontransitional: ß stays
      {"\xEF\xBC\xA5\xEF\xBC\xB8.com", "domain:ex.com"},  // fullwidth letters map to ASCII
      {"a\xE3\x80\x82"
       "b",
       "domain:a.b"},  // ideographic full stop
      {"xn--bcher-kva.example", "domain:xn--bcher-kva.example"},
      {"XN--BCHER-KVA.example", "domain:xn--bcher-kva.example"},
      {"-x-.example", "domain:-x-.example"},  // hyphens are not checked
      {"ab--c.example", "domain:ab--c.example"},
      {"a..b", "domain:a..b"},  // nor label lengths
      {"aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa.com",
       "domain:aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa.com"},
      {"a_b.example", "domain:a_b.example"},                         // STD3 rules are off
      {"xn--a.example", "error:invalid international domain name"},  // Punycode for U+0080
      {"xn--.example", "error:invalid international domain name"},
      {"a\xE2\x80\x8D"
       "b.example",
       "error:invalid international domain name"},  // ZWJ
      {"\xD7\x90"
       "a.example",
       "error:invalid international domain name"},              // bidi rule
      {"\xC2\xAD", "error:invalid international domain name"},  // maps to nothing
      {"\xEF\xBF\xBD.example", "error:invalid international domain name"},
      {"%FF.example", "error:invalid international domain name"},  // not UTF-8
      {"\xFF.example", "error:invalid international domain name"},
      {"", "error:empty host"},
  };
  for (const auto& c : cases) EXPECT_EQ(describe(c.input), c.expected) << c.input;
  EXPECT_EQ(domain_to_ascii("").error().message(), "invalid international domain name");
}

TEST(HostParse, ForbiddenCodePoints) {
  // Forbidden in every host.
  for (std::string_view host : {"a b", "a#b", "a/b", "a:b", "a<b", "a>b", "a?b", "a@b", "a[b",
                                "a\\b", "a]b", "a^b", "a|b"}) {
    EXPECT_EQ(describe(host), "error:invalid domain character") << host;
    EXPECT_EQ(describe(host, true), "error:invalid domain character") << host;
  }
  // Forbidden in domains only.
  for (std::string_view host : {"a%b", "a%25b",
                                "a\x7F"
                                "b",
                                "a\x01"
                                "b",
                                "a\x1F"
                                "b"}) {
    EXPECT_EQ(describe(host), "error:invalid domain character") << host;
  }
  EXPECT_EQ(describe(std::string_view("a\0b", 3)), "error:invalid domain character");
  // A non-ASCII character that maps onto a forbidden one (fullwidth "<").
  EXPECT_EQ(describe("a\xEF\xBC\x9C"
                     "b"),
            "error:invalid domain character");
}

TEST(HostParse, OpaqueHosts) {
  EXPECT_EQ(describe("Ex%41mple", true), "opaque:Ex%41mple");  // neither decoded nor lowered
  EXPECT_EQ(describe("a\x7F\xC3\xBC", true), "opaque:a%7F%C3%BC");
  EXPECT_EQ(describe("a%b", true), "opaque:a%b");
  EXPECT_EQ(describe("", true), "empty");
  EXPECT_EQ(describe("[::1]", true), "ipv6:::1");
  EXPECT_EQ(describe("127.1", true), "opaque:127.1");
}

TEST(HostSerialise, HostForms) {
  EXPECT_EQ(to_string(Host{Ipv6Address{{0, 0, 0, 0, 0, 0, 0, 1}}}), "[::1]");
  EXPECT_EQ(to_string(Host{Ipv4Address{0x7F000001}}), "127.0.0.1");
  EXPECT_EQ(to_string(Host{EmptyHost{}}), "");
  EXPECT_EQ(Ipv4Address::from_octets({10, 1, 2, 3}).value, 0x0A010203u);
  EXPECT_EQ((Ipv4Address{0x0A010203}.octets()), (std::array<std::uint8_t, 4>{10, 1, 2, 3}));
  Ipv6Address v6{{0x2001, 0xdb8, 0, 0, 0, 0, 0, 0x1234}};
  EXPECT_EQ(Ipv6Address::from_octets(v6.octets()), v6);
  EXPECT_EQ(v6.octets()[1], 0x01);
  EXPECT_EQ(v6.octets()[15], 0x34);
}

TEST(HostParse, LongInputStaysBounded) {
  std::string ascii(1 << 20, 'a');
  EXPECT_EQ(describe(ascii), "domain:" + ascii);
  std::string labels;
  for (int i = 0; i < 10000; ++i) labels += "b\xC3\xBC.";
  auto host = parse_host(labels);
  ASSERT_TRUE(host) << host.error().message();
  EXPECT_EQ(std::get<Domain>(*host).name.substr(0, 15), "xn--b-eha.xn--b");
  std::string long_label;
  for (int i = 0; i < 5000; ++i) long_label += "\xC3\xBC";
  // Either a result or a clean error; never a crash.
  auto result = parse_host(long_label);
  if (!result) {
    EXPECT_EQ(result.error().message(), "invalid international domain name");
  }
  std::string many_parts;
  for (int i = 0; i < 100000; ++i) many_parts += "1.";
  many_parts += "1";
  EXPECT_EQ(describe(many_parts), "error:invalid IPv4 address");
}

}  // namespace
}  // namespace kestro::url
