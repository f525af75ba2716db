#include "url/url.hpp"

#include <gtest/gtest.h>

#include <string>

namespace kestro::url {
namespace {

// The href of the parsed URL or "error:<message>".
std::string outcome(std::string_view input) {
  auto url = Url::parse(input);
  return url ? url->href() : "error:" + url.error().message();
}

struct Case {
  std::string_view input;
  std::string_view expected;
};

// Every accepted URL serialises to a text that parses back to the same URL.
void expect_fixed_point(std::string_view input) {
  auto url = Url::parse(input);
  if (!url) return;
  auto again = Url::parse(url->href());
  ASSERT_TRUE(again) << input << " -> " << url->href() << ": " << again.error().message();
  EXPECT_EQ(again->href(), url->href()) << input;
  EXPECT_TRUE(*again == *url) << input;
}

void run(const Case* begin, const Case* end) {
  for (const Case* c = begin; c != end; ++c) {
    EXPECT_EQ(outcome(c->input), c->expected) << c->input;
    expect_fixed_point(c->input);
  }
}

TEST(UrlParse, SchemesAuthoritiesAndPorts) {
  const Case cases[] = {
      {"http://example.com", "http://example.com/"},
      {"HTTP://EXAMPLE.COM:80/a", "http://example.com/a"},
      {"https://example.com:443/token", "https://example.com/token"},
      {"https://example.com:8443/token", "https://example.com:8443/token"},
      {"http://example.com:443/", "http://example.com:443/"},
      {"ftp://host", "ftp://host/"},
      {"ftp://host:21/", "ftp://host/"},
      {"ws://h:80/", "ws://h/"},
      {"wss://h:443", "wss://h/"},
      {"http://h:0080/", "http://h/"},  // leading zeros
      {"http://h:/", "http://h/"},      // an empty port is no port
      {"http://h:0/", "http://h:0/"},
      {"http://h:65535/", "http://h:65535/"},
      {"http://h:65536/", "error:invalid port number"},
      {"http://localhost:80api", "error:invalid port number"},
      {"http://h:8a/", "error:invalid port number"},
      {"http://h:-1/", "error:invalid port number"},
      {"http://[::1]:8080/", "http://[::1]:8080/"},
      {"http://[0:0:0:0:0:0:0:1]/", "http://[::1]/"},
      {"http://[::1/", "error:invalid IPv6 address"},
      {"http://[::1]x/", "error:invalid IPv6 address"},
      {"http://::1/", "error:empty host"},  // an IPv6 host needs brackets
      {"http://0x7f.1:5000/", "http://127.0.0.1:5000/"},
      {"http://B\xC3\xBC"
       "cher.example/",
       "http://xn--bcher-kva.example/"},
      {"http://:80/", "error:empty host"},
      {"http://", "error:empty host"},
      {"http:", "error:empty host"},
      {"http://user@/", "error:empty host"},
      {"http://?x", "error:empty host"},
      {"http:///x", "http://x/"},  // extra slashes before the host are skipped
      {"http:x", "http://x/"},
      {"http:\\\\h\\a\\b", "http://h/a/b"},  // backslash is a slash for special schemes
      {"http://a b/", "error:invalid domain character"},
      {"http://a%25b/", "error:invalid domain character"},
      {"http://xn--a.example/", "error:invalid international domain name"},
      {"http://1.2.3.4.5/", "error:invalid IPv4 address"},
      {"http://user:pa:ss@h/", "http://user:pa%3Ass@h/"},
      {"http://a@b@c/", "http://a%40b@c/"},
      {"http://us er:p@ss%@h/", "http://us%20er:p%40ss%@h/"},
      {"http://@h/", "http://h/"},
      {"http://:@h/", "http://h/"},
      {"http://:pw@h/", "http://:pw@h/"},
      {"file:///C:/a/../..", "file:///C:/"},  // a drive letter is never popped
      {"file://localhost/etc", "file:///etc"},
      {"file://C|/x", "file:///C:/x"},
      {"file:x", "file:///x"},
      {"file://HOST/x", "file://host/x"},
      {"file:\\\\h\\x", "file://h/x"},
  };
  run(std::begin(cases), std::end(cases));
}

TEST(UrlParse, RelativeAndNonSpecial) {
  const Case cases[] = {
      {"localhost:5000", "localhost:5000"},  // scheme "localhost", opaque path "5000"
      {"127.0.0.1:5000", "error:relative URL without a base"},
      {"/path", "error:relative URL without a base"},
      {"//host/path", "error:relative URL without a base"},
      {"", "error:relative URL without a base"},
      {"   ", "error:relative URL without a base"},
      {"a b:c", "error:relative URL without a base"},
      {"1http://x", "error:relative URL without a base"},
      {"MAILTO:Joe@Example.COM", "mailto:Joe@Example.COM"},
      {"mailto:a b\x01\xC3\xBC?q r#f", "mailto:a b%01%C3%BC?q%20r#f"},
      {"foo://Ex%41mple.com:8080/x", "foo://Ex%41mple.com:8080/x"},
      {"foo://h:0/", "foo://h:0/"},
      {"foo://h:80/", "foo://h:80/"},  // no default port for other schemes
      {"foo://[::1]/", "foo://[::1]/"},
      {"foo://a b/", "error:invalid domain character"},
      {"foo://h\\x/", "error:invalid domain character"},  // backslash is not a slash here
      {"foo://:1/", "error:empty host"},
      {"foo:/x", "foo:/x"},
      {"foo:/.//x", "foo:/.//x"},  // "/." keeps "//x" from reading as an authority
      {"foo:/a/..//x", "foo:/.//x"},
      {"foo://", "foo://"},
      {"foo:///x", "foo:///x"},
      {"foo://h/a/../b/./c", "foo://h/b/c"},
      {"foo:?q#f", "foo:?q#f"},
      {"foo:", "foo:"},
      {"foo:/a?b'c", "foo:/a?b'c"},  // a quote is kept in non-special queries
      {"web+demo://h/", "web+demo://h/"},
  };
  run(std::begin(cases), std::end(cases));
}

TEST(UrlParse, PathsQueriesAndFragments) {
  const Case cases[] = {
      {"http://h/a/./b/../c", "http://h/a/c"},
      {"http://h/a/%2e/b/%2E%2e/c", "http://h/a/c"},
      {"http://h/a/.%2E/c", "http://h/c"},
      {"http://h/a/%2e./c", "http://h/c"},
      {"http://h/a/..", "http://h/"},
      {"http://h/a/.", "http://h/a/"},
      {"http://h/a/..?q", "http://h/?q"},
      {"http://h/../../x", "http://h/x"},
      {"http://h/a/...", "http://h/a/..."},
      {"http://h/a/%2e%2f", "http://h/a/%2e%2f"},
      {"http://h/a\\..\\b", "http://h/b"},
      {"http://h/a b", "http://h/a%20b"},
      {"http://h/a\"<>`{}^|?q", "http://h/a%22%3C%3E%60%7B%7D%5E|?q"},
      {"http://h/\xC3\xBC", "http://h/%C3%BC"},
      {"http://h/%zz%41", "http://h/%zz%41"},  // escapes are neither checked nor decoded
      {"http://h/?a b'\"<>`#f g`\"<>'", "http://h/?a%20b%27%22%3C%3E`#f%20g%60%22%3C%3E'"},
      {"http://h/a?b#c#d", "http://h/a?b#c#d"},
      {"http://h/a?", "http://h/a?"},
      {"http://h/a#", "http://h/a#"},
      {"http://h?q", "http://h/?q"},
      {"http://h#f", "http://h/#f"},
      {"http://h/?\xC3\xBC#\xC3\xBC", "http://h/?%C3%BC#%C3%BC"},
      {"  \x01http://h/\t\n ", "http://h/"},    // trimmed
      {"ht\ttp://h/p\na\rb", "http://h/pab"},   // tabs and newlines removed anywhere
      {"http://h/\xFF", "http://h/%EF%BF%BD"},  // ill-formed UTF-8 reads as U+FFFD
      {"http://h/\xE2\x82x", "http://h/%EF%BF%BDx"},
      // A tab between two bytes does not make them one character.
      {"http://h/\xC3\t\xBC", "http://h/%EF%BF%BD%EF%BF%BD"},
      {"http://h/\xC3\xBC\t", "http://h/%C3%BC"},
  };
  run(std::begin(cases), std::end(cases));
}

TEST(UrlComponents, Accessors) {
  auto url = Url::parse("HTTPS://us%3Aer:pw@Example.COM:8443/a/b?x=1#top");
  ASSERT_TRUE(url);
  EXPECT_EQ(url->scheme(), "https");
  EXPECT_TRUE(url->is_special());
  EXPECT_EQ(url->username(), "us%3Aer");
  EXPECT_EQ(url->password(), "pw");
  EXPECT_EQ(url->host_text(), "example.com");
  EXPECT_EQ(std::get<Domain>(*url->host()).name, "example.com");
  EXPECT_EQ(url->port(), 8443);
  EXPECT_EQ(url->port_or_known_default(), 8443);
  EXPECT_EQ(url->path(), "/a/b");
  EXPECT_EQ(url->query(), "x=1");
  EXPECT_EQ(url->fragment(), "top");

  auto plain = Url::parse("http://[::1]:80");
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->port(), std::nullopt);
  EXPECT_EQ(plain->port_or_known_default(), 80);
  EXPECT_EQ(plain->host_text(), "[::1]");
  EXPECT_EQ(plain->query(), std::nullopt);
  EXPECT_EQ(plain->fragment(), std::nullopt);

  auto opaque = Url::parse("localhost:5000");
  ASSERT_TRUE(opaque);
  EXPECT_EQ(opaque->scheme(), "localhost");
  EXPECT_FALSE(opaque->host().has_value());
  EXPECT_TRUE(opaque->has_opaque_path());
  EXPECT_EQ(opaque->path(), "5000");
  EXPECT_EQ(opaque->port_or_known_default(), std::nullopt);

  EXPECT_EQ(Url::parse("http://h:80api").error().is(UrlError::InvalidPort), true);
}

TEST(UrlQuery, AppendFormPairs) {
  auto url = Url::parse("https://h:443/token?grant=x");
  ASSERT_TRUE(url);
  url->append_form_pair("scope", "a b");
  EXPECT_EQ(url->href(), "https://h/token?grant=x&scope=a+b");

  auto bare = Url::parse("http://h/p#frag");
  ASSERT_TRUE(bare);
  bare->append_form_pair("k&=", "v+%\xC3\xA9");
  bare->append_form_pair("k2", "");
  EXPECT_EQ(bare->href(), "http://h/p?k%26%3D=v%2B%25%C3%A9&k2=#frag");

  auto empty_query = Url::parse("http://h/?");
  ASSERT_TRUE(empty_query);
  empty_query->append_form_pair("a", "1");
  EXPECT_EQ(empty_query->href(), "http://h/?a=1");

  auto cleared = Url::parse("http://h/?a=1&b=2#f");
  ASSERT_TRUE(cleared);
  cleared->clear_query();
  EXPECT_EQ(cleared->href(), "http://h/#f");
  cleared->append_form_pair("b", "3");
  EXPECT_EQ(cleared->href(), "http://h/?b=3#f");
}

TEST(UrlParse, HostileInputStaysBounded) {
  // 1 MiB path of 10,000-plus segments, most of them popped again.
  std::string input = "http://h/";
  while (input.size() < (1 << 20)) input += "seg/../";
  input += "end";
  EXPECT_EQ(outcome(input), "http://h/end");

  std::string deep = "http://h";
  for (int i = 0; i < 10000; ++i) deep += "/s";
  auto url = Url::parse(deep);
  ASSERT_TRUE(url);
  EXPECT_EQ(url->path().size(), 20000u);

  std::string dots = "http://h/";
  for (int i = 0; i < 10000; ++i) dots += "../";
  EXPECT_EQ(outcome(dots), "http://h/");

  // Every byte that must be encoded grows to three, no more.
  std::string spaces = "http://h/" + std::string(1 << 20, '"');
  auto encoded = Url::parse(spaces);
  ASSERT_TRUE(encoded);
  EXPECT_EQ(encoded->path().size(), 1 + 3u * (1 << 20));

  EXPECT_EQ(outcome("http://h:" + std::string(1 << 20, '0') + "80/"), "http://h/");
  EXPECT_EQ(outcome("http://h:" + std::string(1 << 20, '9') + "/"), "error:invalid port number");
  std::string ats = "http://" + std::string(100000, '@') + "h/";
  EXPECT_EQ(Url::parse(ats)->username().size(), 3u * 99999);
}

}  // namespace
}  // namespace kestro::url
