// The HTTP client through a real upstream proxy: tinyproxy, started by the test on a free
// loopback port with a configuration the test writes.

#include <gtest/gtest.h>

#include <boost/asio/connect.hpp>

#include "http/client.hpp"
#include "testing/loopback_server.hpp"
#include "testing/run_awaitable.hpp"
#include "testing/test_ca.hpp"
#include "testing/tinyproxy.hpp"

namespace kestro::http {
namespace {

namespace asio = boost::asio;
using testing::HttpRequest;
using testing::LoopbackServer;
using testing::TestCa;
using testing::Tinyproxy;

struct Outcome {
  Result<uint16_t> status;
  std::string body;
};

Outcome fetch_via(const TestCa& ca, const std::string& proxy, const std::string& url) {
  ClientSettings settings;
  settings.extra_root_pems = {ca.certificate_pem()};
  settings.platform_roots = false;
  settings.proxy = ProxyMatcher::fixed(*parse_proxy_value(proxy));
  return testing::run_awaitable([](ClientSettings s, std::string u) -> asio::awaitable<Outcome> {
    auto client = Client::create(std::move(s));
    ClientRequest request;
    request.url = *url::Url::parse(u);
    auto response = co_await (*client)->send(std::move(request));
    if (!response) co_return Outcome{pass_error(response), ""};
    auto text = co_await read_text(*response);
    co_return Outcome{response->head.status, text ? *text : ""};
  }(std::move(settings), url));
}

TEST(HttpClientProxy, ThroughTinyproxyPlainAndWithBasicAuth) {
  if (!Tinyproxy::installed()) GTEST_SKIP() << "tinyproxy is not installed";
  TestCa ca;
  auto leaf = ca.issue_for({"127.0.0.1"});
  auto handler = [](const HttpRequest& r) {
    return testing::text_response(200,
                                  "served " + std::string(r.target()) +
                                      (r.find("proxy-authorization") != r.end() ? " leaked" : ""));
  };
  auto https = LoopbackServer::tls(testing::make_server_tls_context(leaf),
                                   [&](LoopbackServer::TlsStream& s) -> asio::awaitable<void> {
                                     co_await testing::serve_http(s, handler);
                                   });
  auto plain = LoopbackServer::plain([&](asio::ip::tcp::socket& s) -> asio::awaitable<void> {
    co_await testing::serve_http(s, handler);
  });
  std::string https_url = "https://127.0.0.1:" + std::to_string(https->port()) + "/secure?q=1";
  std::string http_url = "http://127.0.0.1:" + std::to_string(plain->port()) + "/plain";

  {
    Tinyproxy proxy("");
    std::string at = "127.0.0.1:" + std::to_string(proxy.port());
    auto tunnelled = fetch_via(ca, "http://" + at, https_url);
    ASSERT_TRUE(tunnelled.status.has_value()) << format_error_chain(tunnelled.status.error());
    EXPECT_EQ(*tunnelled.status, 200);
    EXPECT_EQ(tunnelled.body, "served /secure?q=1");
    EXPECT_EQ(https->connections(), 1u);  // reached through the tunnel only
    auto forwarded = fetch_via(ca, at, http_url);
    ASSERT_TRUE(forwarded.status.has_value()) << format_error_chain(forwarded.status.error());
    EXPECT_EQ(*forwarded.status, 200);
    EXPECT_EQ(forwarded.body, "served /plain");
  }
  {
    Tinyproxy proxy("BasicAuth user secret\n");
    // Credentials in the proxy address are never sent, so the proxy refuses.
    std::string at = "http://user:secret@127.0.0.1:" + std::to_string(proxy.port());
    auto tunnelled = fetch_via(ca, at, https_url);
    ASSERT_FALSE(tunnelled.status.has_value());
    EXPECT_TRUE(tunnelled.status.error().is(ClientError::Proxy));
    std::string text = format_error_chain(tunnelled.status.error());
    EXPECT_NE(text.find("non-success status from HTTP CONNECT request: 407 Proxy Authentication "
                        "Required"),
              std::string::npos)
        << text;
    EXPECT_EQ(text.find("secret"), std::string::npos) << text;
    auto forwarded = fetch_via(ca, at, http_url);
    ASSERT_TRUE(forwarded.status.has_value());
    EXPECT_EQ(*forwarded.status, 407);
  }
}

}  // namespace
}  // namespace kestro::http
