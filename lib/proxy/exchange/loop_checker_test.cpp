#include "proxy/exchange/loop_checker.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include "testing/fake_clocks.hpp"
#include "testing/log_capture.hpp"
#include "testing/run_awaitable.hpp"

namespace kestro::proxy {
namespace {

using ::testing::HasSubstr;

// Answers names from a table; "slow" names wait on the fake clock for 10 s.
class TableLookup final : public DnsForwardLookup {
 public:
  explicit TableLookup(std::shared_ptr<const Clocks> clocks) : clocks_(std::move(clocks)) {}
  std::map<std::string, std::string> names;  // host -> IP
  // host -> a later address of a name with two, in the resolver's order
  std::map<std::string, std::string> second_addresses;
  std::vector<std::string> asked;
  boost::asio::awaitable<Result<std::vector<boost::asio::ip::tcp::endpoint>>> resolve_all(
      std::string address) override {
    auto first = co_await resolve(address);
    if (!first) co_return pass_error(first);
    std::vector<boost::asio::ip::tcp::endpoint> all{*first};
    auto second = second_addresses.find(address.substr(0, address.rfind(':')));
    if (second != second_addresses.end()) {
      all.emplace_back(boost::asio::ip::make_address(second->second), first->port());
    }
    co_return all;
  }
  boost::asio::awaitable<Result<boost::asio::ip::tcp::endpoint>> resolve(
      std::string address) override {
    asked.push_back(address);
    if (auto literal = literal_socket_address(address)) co_return *literal;
    auto colon = address.rfind(':');
    std::string host = address.substr(0, colon);
    uint16_t port = static_cast<uint16_t>(std::stoi(address.substr(colon + 1)));
    if (host == "slow") {
      (void)co_await clocks_->sleep_for(Duration::from_secs(10));
      co_return fail("no answer");
    }
    auto it = names.find(host);
    if (it == names.end()) co_return fail("unknown host");
    co_return boost::asio::ip::tcp::endpoint(boost::asio::ip::make_address(it->second), port);
  }

 private:
  std::shared_ptr<const Clocks> clocks_;
};

struct LoopCase {
  std::map<std::string, std::string, std::less<>> env;
  std::optional<std::string> error;  // substring of the failure
};

TEST(CheckForProxyLoop, ProbeAnswers) {
  const uint16_t own = 8000;
  std::vector<LoopCase> cases = {
      {{}, std::nullopt},
      {{{"HTTPS_PROXY", "http://127.0.0.1:8000"}},
       "An upstream proxy for HTTPS traffic is configured and points to http://127.0.0.1:8000, which is this "
       "proxy's own address. This would cause an infinite loop."},
      {{{"http_proxy", "http://127.0.0.1:8000"}}, "An upstream proxy for HTTP traffic"},
      {{{"HTTP_PROXY", "http://localhost:8000"}}, "An upstream proxy for HTTP traffic"},
      {{{"HTTP_PROXY", "http://127.1.2.3:8000"}}, "HTTP traffic"},
      {{{"HTTP_PROXY", "http://[::1]:8000"}}, "HTTP traffic"},
      {{{"HTTP_PROXY", "http://[::ffff:127.0.0.1]:8000"}}, "HTTP traffic"},
      {{{"HTTP_PROXY", "http://0.0.0.0:8000"}},
       "An upstream proxy for HTTP traffic is configured and points to http://0.0.0.0:8000, which "
       "is this proxy's own address."},
      {{{"HTTPS_PROXY", "http://[::]:8000"}}, "HTTPS traffic"},
      {{{"HTTP_PROXY", "http://[::ffff:0.0.0.0]:8000"}}, "HTTP traffic"},
      {{{"HTTP_PROXY", "http://0.0.0.0:8001"}}, std::nullopt},
      {{{"ALL_PROXY", "http://127.0.0.1:8000"}}, "HTTP traffic"},
      {{{"HTTP_PROXY", "http://127.0.0.1:8001"}}, std::nullopt},
      {{{"HTTP_PROXY", "http://10.0.0.5:8000"}}, std::nullopt},
      {{{"HTTP_PROXY", "http://127.0.0.1"}}, std::nullopt},  // port 80
      {{{"HTTPS_PROXY", "http://127.0.0.1:8000"}, {"NO_PROXY", "0.0.0.0"}}, std::nullopt},
      {{{"HTTP_PROXY", "http://nowhere:8000"}}, std::nullopt},
      // A name whose first address is elsewhere and whose second is this proxy: a connection
      // that finds the first unreachable goes on to the second.
      {{{"HTTP_PROXY", "http://dual:8000"}}, "An upstream proxy for HTTP traffic"},
      {{{"HTTP_PROXY", "http://dual:8001"}}, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.env.empty() ? "(none)" : c.env.begin()->first + "=" + c.env.begin()->second);
    auto clocks = std::make_shared<kestro::testing::FakeClocks>();
    TableLookup dns(clocks);
    dns.names["localhost"] = "127.0.0.1";
    dns.names["dual"] = "192.0.2.1";
    dns.second_addresses["dual"] = "127.0.0.1";
    cli::MapEnvironment env(c.env);
    auto matcher = http::ProxyMatcher::from_system(env, *http::platform_proxy_settings());
    kestro::testing::LogCapture logs(log::LevelFilter::Trace, clocks);
    Status result =
        kestro::testing::run_awaitable(check_for_proxy_loop(own, matcher, dns, *clocks));
    if (c.error) {
      ASSERT_FALSE(result);
      EXPECT_THAT(result.error().message(), HasSubstr(*c.error));
    } else {
      EXPECT_TRUE(result) << result.error().message();
    }
    if (c.env.empty()) {
      EXPECT_TRUE(dns.asked.empty());
      EXPECT_TRUE(logs.lines().empty());
    }
  }
  // The port defaults follow the proxy URL's scheme.
  auto clocks = std::make_shared<kestro::testing::FakeClocks>();
  TableLookup dns(clocks);
  cli::MapEnvironment https_env(
      std::map<std::string, std::string, std::less<>>{{"HTTPS_PROXY", "https://127.0.0.1"}});
  auto matcher = http::ProxyMatcher::from_system(https_env, *http::platform_proxy_settings());
  EXPECT_FALSE(kestro::testing::run_awaitable(check_for_proxy_loop(443, matcher, dns, *clocks)));
}

TEST(SelfAddress, LoopbackAndUnspecifiedOfBothFamilies) {
  for (const char* own :
       {"127.0.0.1", "127.255.0.9", "0.0.0.0", "::1", "::", "::ffff:127.0.0.1", "::ffff:0.0.0.0"}) {
    EXPECT_TRUE(is_self_address(boost::asio::ip::make_address(own))) << own;
  }
  for (const char* other :
       {"10.0.0.1", "192.0.2.1", "::2", "fe80::1", "::ffff:10.0.0.1", "128.0.0.1"}) {
    EXPECT_FALSE(is_self_address(boost::asio::ip::make_address(other))) << other;
  }
}

TEST(CheckForProxyLoop, SlowResolverIsSkippedAfterTwoSeconds) {
  auto clocks = std::make_shared<kestro::testing::FakeClocks>();
  TableLookup dns(clocks);
  cli::MapEnvironment env(
      std::map<std::string, std::string, std::less<>>{{"HTTP_PROXY", "http://slow:8000"}});
  auto matcher = http::ProxyMatcher::from_system(env, *http::platform_proxy_settings());
  kestro::testing::LogCapture logs(log::LevelFilter::Warn, clocks);
  boost::asio::io_context io;
  std::optional<Status> result;
  boost::asio::co_spawn(io, check_for_proxy_loop(8000, matcher, dns, *clocks),
                        [&](std::exception_ptr, Status s) { result = std::move(s); });
  io.poll();
  EXPECT_FALSE(result);
  clocks->advance(Duration::from_secs(2));
  io.restart();
  io.poll();
  ASSERT_TRUE(result);
  EXPECT_TRUE(*result);
  EXPECT_THAT(
      logs.text(),
      HasSubstr("Timed out resolving upstream proxy address http://slow:8000 while checking "
                "for a proxy loop. Skipping the loop check for HTTP traffic."));
}

}  // namespace
}  // namespace kestro::proxy
