#include <gtest/gtest.h>

#include <boost/beast/http/field.hpp>

#include "controlplane/payload/payload_http_error.hpp"
#include "testing/loopback_server.hpp"
#include "testing/run_awaitable.hpp"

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
  const std::string e_acute = "\xC3\xA9";        // 2 bytes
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
    EXPECT_EQ(
        e.message(),
        "Failed to fetch JWKS from https://h/jwks: 500 Internal Server Error, body: " + c.kept)
        << c.name;
  }
}

// A loopback server answering GET /<status> with that status and the body of `bodies`.
struct MetadataStub {
  std::unique_ptr<kestro::testing::LoopbackServer> server;
  std::shared_ptr<http::Client> client;

  explicit MetadataStub(std::string body, std::string content_type) {
    server = kestro::testing::LoopbackServer::plain(
        [body, content_type](boost::asio::ip::tcp::socket& s) -> boost::asio::awaitable<void> {
          co_await kestro::testing::serve_http(s, [&](const kestro::testing::HttpRequest& req) {
            auto status = static_cast<unsigned>(std::stoi(std::string(req.target().substr(1))));
            auto response = kestro::testing::text_response(status, body);
            response.set(boost::beast::http::field::content_type, content_type);
            return response;
          });
        });
    http::ClientSettings settings;
    settings.proxy = http::ProxyMatcher();  // straight to loopback, whatever the environment says
    settings.max_idle_per_origin = 0;       // no idle connection outlives the request
    client = *http::Client::create(std::move(settings));
  }
  http::ClientRequest get(int status) const {
    http::ClientRequest request;
    request.url = *url::Url::parse("http://127.0.0.1:" + std::to_string(server->port()) + "/" +
                                   std::to_string(status));
    return request;
  }
};

TEST(UnsuccessfulResponseError, ReadsTheBodyOfARealResponse) {
  // UTF-16LE with its byte-order mark, whatever the Content-Type says.
  std::string body(
      "\xFF\xFE"
      "n\0o\0 \0k\0e\0y\0",
      14);
  MetadataStub stub(body, "text/plain; charset=iso-8859-1");
  std::string text = kestro::testing::run_awaitable([&]() -> boost::asio::awaitable<std::string> {
    auto response = co_await stub.client->send(stub.get(404));
    if (!response) co_return "send failed: " + format_error_chain(response.error());
    Error e =
        co_await read_oidc_response_text("Failed OIDC discovery at", "https://h/d", *response);
    co_return format_error_chain(e);
  }());
  EXPECT_EQ(text, "Failed OIDC discovery at https://h/d: 404 Not Found, body: no key");
}

TEST(MetadataTextFetch, StatusAndBody) {
  MetadataStub stub("caf\xE9", "text/plain; charset=latin1");
  auto fetch = [&](int status) {
    return kestro::testing::run_awaitable(send_and_read_text(*stub.client, stub.get(status), 5000));
  };
  auto ok = fetch(200);
  ASSERT_TRUE(ok) << format_error_chain(ok.error());
  EXPECT_EQ(*ok, "caf\xC3\xA9");
  auto forbidden = fetch(403);
  ASSERT_FALSE(forbidden);
  EXPECT_EQ(
      format_error_chain(forbidden.error()),
      "Non-success status code (403) while accessing metadata URL: " + stub.get(403).url.href());
  EXPECT_EQ(forbidden.error().cause(), nullptr);
}

}  // namespace
}  // namespace kestro::controlplane
