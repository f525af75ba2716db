#include "http/proxy_matcher.hpp"

#include <gtest/gtest.h>

namespace kestro::http {
namespace {

using Vars = std::map<std::string, std::string, std::less<>>;

struct Case {
  const char* label;
  Vars env;
  ProxySettings platform;
  const char* url;
  const char* expected;  // the proxy's display form, or "direct"
  const char* user = nullptr;
  const char* password = nullptr;
};

TEST(ProxyMatcher, Table) {
  const ProxySettings none;
  const ProxySettings win{true, "winproxy:8080", "*.corp.example;intra"};
  const ProxySettings win_split{true, "http=h1:1;https=h2:2;socks=s:3", std::nullopt};
  const Case cases[] = {
      {"nothing set", {}, none, "https://api.example.com/", "direct"},
      {"https proxy for https",
       {{"HTTPS_PROXY", "http://p:3128"}},
       none,
       "https://api.example.com/",
       "http://p:3128"},
      {"https proxy not for http",
       {{"HTTPS_PROXY", "http://p:3128"}},
       none,
       "http://api.example.com/",
       "direct"},
      {"http proxy for http",
       {{"HTTP_PROXY", "p:3128"}},
       none,
       "http://a.example/",
       "http://p:3128"},
      {"all proxy when the scheme's own is unset",
       {{"ALL_PROXY", "socks5://s:1080"}},
       none,
       "https://a.example/",
       "socks5://s:1080"},
      {"own proxy before all",
       {{"ALL_PROXY", "http://all:1"}, {"HTTPS_PROXY", "http://own:2"}},
       none,
       "https://a.example/",
       "http://own:2"},
      {"upper case before lower case",
       {{"HTTPS_PROXY", "http://upper:1"}, {"https_proxy", "http://lower:2"}},
       none,
       "https://a.example/",
       "http://upper:1"},
      {"lower case when upper is unset",
       {{"https_proxy", "http://lower:2"}},
       none,
       "https://a.example/",
       "http://lower:2"},
      {"set but empty upper hides lower",
       {{"HTTPS_PROXY", ""}, {"https_proxy", "http://l:2"}},
       none,
       "https://a.example/",
       "direct"},
      {"no scheme is http",
       {{"HTTPS_PROXY", "proxy.local"}},
       none,
       "https://a.example/",
       "http://proxy.local"},
      {"schemes kept",
       {{"HTTPS_PROXY", "SOCKS4A://s:9"}},
       none,
       "https://a.example/",
       "socks4a://s:9"},
      {"https scheme without port",
       {{"HTTPS_PROXY", "https://p"}},
       none,
       "https://a.example/",
       "https://p"},
      {"unknown scheme is no proxy",
       {{"HTTPS_PROXY", "ftp://p:21"}},
       none,
       "https://a.example/",
       "direct"},
      {"unusable value is no proxy",
       {{"HTTPS_PROXY", "http://:99"}},
       none,
       "https://a.example/",
       "direct"},
      {"user info split off",
       {{"HTTPS_PROXY", "http://us%40er:p%3Ass@p:3128"}},
       none,
       "https://a.example/",
       "http://p:3128",
       "us@er",
       "p:ss"},
      {"ipv6 proxy",
       {{"HTTPS_PROXY", "http://[::1]:3128"}},
       none,
       "https://a.example/",
       "http://[::1]:3128"},
      {"no_proxy domain",
       {{"HTTPS_PROXY", "p:1"}, {"NO_PROXY", "example.com"}},
       none,
       "https://example.com/",
       "direct"},
      {"no_proxy subdomain",
       {{"HTTPS_PROXY", "p:1"}, {"NO_PROXY", " other, example.com "}},
       none,
       "https://api.EXAMPLE.com/",
       "direct"},
      {"no_proxy leading dot",
       {{"HTTPS_PROXY", "p:1"}, {"no_proxy", ".example.com"}},
       none,
       "https://example.com/",
       "direct"},
      {"no_proxy is not a suffix match",
       {{"HTTPS_PROXY", "p:1"}, {"NO_PROXY", "example.com"}},
       none,
       "https://badexample.com/",
       "http://p:1"},
      {"no_proxy star",
       {{"HTTPS_PROXY", "p:1"}, {"NO_PROXY", "*"}},
       none,
       "https://x.y/",
       "direct"},
      {"no_proxy ipv4 cidr",
       {{"HTTPS_PROXY", "p:1"}, {"NO_PROXY", "10.0.0.0/8"}},
       none,
       "https://10.2.3.4/",
       "direct"},
      {"no_proxy cidr miss",
       {{"HTTPS_PROXY", "p:1"}, {"NO_PROXY", "10.0.0.0/8"}},
       none,
       "https://11.2.3.4/",
       "http://p:1"},
      {"no_proxy ipv6 address",
       {{"HTTPS_PROXY", "p:1"}, {"NO_PROXY", "[::1]"}},
       none,
       "https://[::1]:8443/",
       "direct"},
      {"no_proxy ipv6 block",
       {{"HTTPS_PROXY", "p:1"}, {"NO_PROXY", "fd00::/8"}},
       none,
       "https://[fd12::1]/",
       "direct"},
      {"no_proxy name does not match an address",
       {{"HTTPS_PROXY", "p:1"}, {"NO_PROXY", "localhost"}},
       none,
       "https://127.0.0.1/",
       "http://p:1"},
      {"other schemes go direct", {{"ALL_PROXY", "p:1"}}, none, "ws://a.example/", "direct"},
      {"platform server fills unset variables",
       {},
       win,
       "https://a.example/",
       "http://winproxy:8080"},
      {"environment before platform",
       {{"HTTPS_PROXY", "env:1"}},
       win,
       "https://a.example/",
       "http://env:1"},
      {"platform bypass with star-dot removed", {}, win, "https://x.corp.example/", "direct"},
      {"platform bypass second entry", {}, win, "https://intra/", "direct"},
      {"environment no_proxy before platform bypass",
       {{"NO_PROXY", "other"}},
       win,
       "https://intra/",
       "http://winproxy:8080"},
      {"platform disabled",
       {},
       ProxySettings{false, "winproxy:8080", std::nullopt},
       "https://a.example/",
       "direct"},
      {"platform per scheme http", {}, win_split, "http://a.example/", "http://h1:1"},
      {"platform per scheme https", {}, win_split, "https://a.example/", "http://h2:2"},
      {"platform socks serves all",
       {{"HTTPS_PROXY", ""}},
       win_split,
       "https://a.example/",
       "socks4://s:3"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    cli::MapEnvironment env(c.env);
    FixedProxySettings platform(c.platform);
    auto matcher = ProxyMatcher::from_system(env, platform);
    auto url = url::Url::parse(c.url);
    ASSERT_TRUE(url.has_value());
    auto choice = matcher.intercept(*url);
    EXPECT_EQ(choice ? choice->address.to_string() : "direct", c.expected);
    if (c.user) {
      ASSERT_TRUE(choice && choice->credentials);
      EXPECT_EQ(choice->credentials->username, c.user);
      EXPECT_EQ(choice->credentials->password, c.password);
    } else if (choice) {
      EXPECT_FALSE(choice->credentials.has_value());
    }
  }
}

TEST(ProxyMatcher, PortDefaultsTo80WhateverTheScheme) {
  for (const char* value : {"https://p", "socks5://p", "p", "http://p:80"}) {
    SCOPED_TRACE(value);
    auto choice = parse_proxy_value(value);
    ASSERT_TRUE(choice.has_value());
    EXPECT_EQ(choice->address.port_or_default(), 80);
    EXPECT_EQ(choice->address.host, "p");
  }
  auto v6 = parse_proxy_value("http://[::1]:3128");
  ASSERT_TRUE(v6.has_value());
  EXPECT_EQ(v6->address.host, "::1");
  EXPECT_EQ(v6->address.port_or_default(), 3128);
}

}  // namespace
}  // namespace kestro::http
