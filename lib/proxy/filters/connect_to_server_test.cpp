// ConnectToServer's answers of its own: 502 for a client certificate over plain HTTP (never
// sent), 504 with the error chain when the server cannot be reached. Each has severity Error.

#include "proxy/filters/connect_to_server.hpp"

#include <gtest/gtest.h>

#include "proxy/testing/filter_exchange.hpp"

namespace kestro::proxy::filters {
namespace {

using testing::Recorded;
using testing::refusal;

class Upstream final : public UpstreamSending {
 public:
  boost::asio::awaitable<Result<UpstreamAnswer>> send(ExchangeContext&,
                                                      http::Request request) override {
    ++sent;
    if (request.head.uri.host_and_port().starts_with("down.example")) {
      co_return std::unexpected(Error::with_context("connect failed", Error("connection refused")));
    }
    UpstreamAnswer answer;
    answer.response.head.status = 200;
    co_return answer;
  }
  int sent = 0;
};

struct Case {
  std::string name;
  std::string uri;
  bool client_certificate;
  Recorded expected;
  int sent;
};

TEST(ConnectToServer, AnswersWithTheStatusReasonAndSeverityOfEachFailure) {
  const std::vector<Case> cases = {
      {"a client certificate over http", "http://api.example:80/p?q=secret", true,
       refusal(502, std::string(kMtlsOverHttpMessage) + ": http://api.example:80/p"), 0},
      {"a server that cannot be reached", "https://down.example:443/", false,
       refusal(504, std::string(kUpstreamFailurePrefix) + "connect failed; connection refused"), 1},
      {"a client certificate over https", "https://api.example:443/", true, Recorded{}, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto upstream = std::make_shared<Upstream>();
    ConnectToServer filter(upstream);
    testing::FilterExchange exchange;
    if (c.client_certificate) exchange.context.client_tls_config.emplace();
    exchange.request(c.uri, {{"host", "api.example"}});
    exchange.run(filter);
    EXPECT_EQ(exchange.recorded(), c.expected);
    EXPECT_EQ(upstream->sent, c.sent);
    EXPECT_FALSE(exchange.message.request);
    ASSERT_TRUE(exchange.message.response);
  }
}

}  // namespace
}  // namespace kestro::proxy::filters
