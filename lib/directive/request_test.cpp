#include "directive/request.hpp"

#include <gtest/gtest.h>

#include "directive/error.hpp"

namespace kestro::directive {
namespace {

using boost::asio::ip::make_address;
using boost::asio::ip::tcp;

DirectiveRequest request(std::string_view ip, uint16_t port, std::string host = "localhost") {
  return DirectiveRequest::make(tcp::endpoint(make_address(ip), port), std::move(host), 5000, "TCP",
                                8000);
}

TEST(DirectiveRequest, WritesTheExactCompactText) {
  auto r = request("127.0.0.1", 51234);
  EXPECT_EQ(r.to_json(),
            R"({"network":{"proxyPort":8000,"sourceIP":"127.0.0.1","sourcePort":51234,)"
            R"("targetHost":"localhost","targetPort":5000,"transportProtocol":"TCP"},)"
            R"("version":"1.0.0"})");
  EXPECT_EQ(r.to_json(), request("127.0.0.1", 51234).to_json());
}

TEST(DirectiveRequest, ZeroPortsAreWrittenAsZero) {
  auto r = DirectiveRequest::make(tcp::endpoint(make_address("10.0.0.1"), 0), "h", 0, "TCP", 0);
  EXPECT_EQ(r.to_json(),
            R"({"network":{"proxyPort":0,"sourceIP":"10.0.0.1","sourcePort":0,)"
            R"("targetHost":"h","targetPort":0,"transportProtocol":"TCP"},"version":"1.0.0"})");
}

TEST(DirectiveRequest, EscapesTextsAndKeepsUtf8) {
  struct Case {
    std::string host, written;
  } cases[] = {
      {"a\"b\\c\nd", R"("a\"b\\c\nd")"},
      {"\b\t\f\r", R"("\b\t\f\r")"},
      {std::string("\x01\x1f", 2) + std::string(1, '\0'), R"("\u0001\u001f\u0000")"},
      {"/\x7f", "\"/\x7f\""},
      {"b\xc3\xbcro.example", "\"b\xc3\xbcro.example\""},
  };
  for (const auto& c : cases) {
    auto text = request("127.0.0.1", 1, c.host).to_json();
    auto at = text.find("\"targetHost\":");
    ASSERT_NE(at, std::string::npos);
    EXPECT_EQ(text.substr(at + 13, c.written.size()), c.written) << c.written;
    EXPECT_EQ(text.substr(at + 13 + c.written.size(), 14), ",\"targetPort\":");
  }
}

TEST(DirectiveRequest, WritesAddressesInCanonicalForm) {
  struct Case {
    const char* in;
    const char* text;
  } cases[] = {
      {"::1", "::1"},
      {"::", "::"},
      {"0.0.0.0", "0.0.0.0"},
      {"255.255.255.255", "255.255.255.255"},
      {"2001:DB8:0:0:0:0:0:1", "2001:db8::1"},
      {"2001:db8:0:1:1:1:1:1", "2001:db8:0:1:1:1:1:1"},  // one zero group is not shortened
      {"2001:0:0:1:0:0:0:1", "2001:0:0:1::1"},           // the longer run wins
      {"2001:db8:0:0:1:0:0:1", "2001:db8::1:0:0:1"},     // the first of equal runs wins
      {"fe80::1%3", "fe80::1"},                          // no scope id
      {"::ffff:192.0.2.1", "::ffff:192.0.2.1"},
      {"::1.2.3.4", "::102:304"},
      {"1::", "1::"},
  };
  for (const auto& c : cases) {
    std::string out;
    append_ip_address(make_address(c.in), out);
    EXPECT_EQ(out, c.text) << c.in;
  }
  EXPECT_NE(request("::1", 443).to_json().find(R"("sourceIP":"::1",)"), std::string::npos);
}

TEST(DirectiveRequest, WithoutSourcePortKeysConnectionsAlike) {
  auto a = request("127.0.0.1", 50000), b = request("127.0.0.1", 50001);
  EXPECT_NE(a, b);
  EXPECT_EQ(a.without_source_port(), b.without_source_port());
  EXPECT_EQ(a.without_source_port().to_json(), b.without_source_port().to_json());
  EXPECT_EQ(a.connection_info.source_port, 50000);  // the original is unchanged
  auto zero = request("127.0.0.1", 0);
  EXPECT_EQ(zero.without_source_port(), zero);
  EXPECT_NE(a.without_source_port(), request("127.0.0.2", 50000).without_source_port());
}

TEST(DirectiveError, TextIsTheMessageAlone) {
  for (auto kind : {DirectiveError::Invalid, DirectiveError::Unavailable, DirectiveError::Json}) {
    Error e = directive_error(kind, "no usable directive");
    EXPECT_EQ(format_error_chain(e), "no usable directive");
    EXPECT_TRUE(e.is(kind));
  }
}

}  // namespace
}  // namespace kestro::directive
