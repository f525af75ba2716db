#include "http/uri.hpp"

#include <gtest/gtest.h>

namespace kestro::http {
namespace {

TEST(RequestUri, ParsesTheFourForms) {
  struct Case {
    std::string_view text;
    UriForm form;
    std::string_view scheme, authority, path, query, out;  // query "-" means none
  };
  const Case cases[] = {
      {"/a/b?x=1&y", UriForm::Origin, "", "", "/a/b", "x=1&y", "/a/b?x=1&y"},
      {"/", UriForm::Origin, "", "", "/", "-", "/"},
      {"/p?", UriForm::Origin, "", "", "/p", "", "/p?"},
      {"/caf\xc3\xa9", UriForm::Origin, "", "", "/caf\xc3\xa9", "-", "/caf\xc3\xa9"},
      {"https://u:p@h.example:8443/k?q", UriForm::Absolute, "https", "u:p@h.example:8443", "/k",
       "q", "https://u:p@h.example:8443/k?q"},
      {"http://h", UriForm::Absolute, "http", "h", "/", "-", "http://h/"},
      {"http://h?q=1", UriForm::Absolute, "http", "h", "/", "q=1", "http://h/?q=1"},
      {"s3.amazonaws.com:443", UriForm::Authority, "", "s3.amazonaws.com:443", "", "-",
       "s3.amazonaws.com:443"},
      {"[::1]:443", UriForm::Authority, "", "[::1]:443", "", "-", "[::1]:443"},
      {"*", UriForm::Asterisk, "", "", "", "-", "*"},
  };
  for (const auto& c : cases) {
    auto uri = RequestUri::parse(c.text);
    ASSERT_TRUE(uri) << c.text;
    EXPECT_EQ(uri->form(), c.form) << c.text;
    EXPECT_EQ(uri->scheme(), c.scheme) << c.text;
    EXPECT_EQ(uri->authority(), c.authority) << c.text;
    EXPECT_EQ(uri->path(), c.path) << c.text;
    EXPECT_EQ(uri->query().value_or("-"), c.query) << c.text;
    EXPECT_EQ(uri->to_string(), c.out) << c.text;
  }
  EXPECT_EQ(RequestUri::parse("https://u:p@h:1/")->host_and_port(), "h:1");
}

TEST(RequestUri, RefusesMalformedTargets) {
  struct Case {
    std::string_view text, message;
  };
  const Case cases[] = {
      {"", "invalid request URI: empty"},
      {"/a b", "invalid request URI: forbidden character"},
      {"/a\r\nX: y", "invalid request URI: forbidden character"},
      {"/a#frag", "invalid request URI: forbidden character"},
      {"/\x7f", "invalid request URI: forbidden character"},
      {"h/x", "invalid request URI: bad authority"},
      {"h?x", "invalid request URI: bad authority"},
      {"1http://h/", "invalid request URI: bad scheme"},
      {"http:///p", "invalid request URI: bad authority"},
      {"http://h\tx/", "invalid request URI: forbidden character"},
  };
  for (const auto& c : cases) {
    auto uri = RequestUri::parse(c.text);
    ASSERT_FALSE(uri) << c.text;
    EXPECT_TRUE(uri.error().is(HttpError::InvalidUri)) << c.text;
    EXPECT_EQ(uri.error().message(), c.message) << c.text;
  }
}

TEST(RequestUri, FromPartsRebuildsAbsoluteOrOrigin) {
  EXPECT_EQ(RequestUri::from_parts("https", "h:1", "/x?y")->to_string(), "https://h:1/x?y");
  EXPECT_EQ(RequestUri::from_parts("", "", "")->to_string(), "/");
  EXPECT_EQ(RequestUri::from_parts("", "", "?a")->to_string(), "/?a");
  EXPECT_EQ(RequestUri::from_parts("https", "h", "x").error().message(),
            "invalid request URI: path must start with '/'");
  EXPECT_EQ(RequestUri::from_parts("https", "", "/x").error().message(),
            "invalid request URI: bad authority");
  EXPECT_EQ(RequestUri::from_parts("", "", "/a b").error().message(),
            "invalid request URI: forbidden character");
  EXPECT_EQ(RequestUri::from_parts("1x", "h", "/").error().message(),
            "invalid request URI: bad scheme");
}

}  // namespace
}  // namespace kestro::http
