#include "proxy/exchange/dns.hpp"

#include <gtest/gtest.h>

#include <vector>

#include "proxy/exchange/error.hpp"
#include "testing/fake_clocks.hpp"
#include "testing/run_awaitable.hpp"

namespace kestro::proxy {
namespace {

namespace asio = boost::asio;

// Names go through getaddrinfo on the blocking pool and back; the address text handed over must
// outlive the pool's job and be released once (a double release crashed the first lookup of a name).
TEST(DefaultDnsForwardLookup, NamesLiteralsAndBadPorts) {
  DefaultDnsForwardLookup dns;
  for (int i = 0; i < 3; ++i) {
    auto name = kestro::testing::run_awaitable(dns.resolve("localhost:8443"));
    ASSERT_TRUE(name) << name.error().message();
    EXPECT_TRUE(name->address().is_loopback());
    EXPECT_EQ(name->port(), 8443);
  }
  auto v4 = kestro::testing::run_awaitable(dns.resolve("127.0.0.5:80"));
  ASSERT_TRUE(v4);
  EXPECT_EQ(v4->address(), asio::ip::make_address("127.0.0.5"));
  auto v6 = kestro::testing::run_awaitable(dns.resolve("[::1]:9"));
  ASSERT_TRUE(v6);
  EXPECT_EQ(v6->address(), asio::ip::make_address("::1"));
  EXPECT_EQ(v6->port(), 9);
  auto bad = kestro::testing::run_awaitable(dns.resolve("localhost:port"));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "invalid port value");
}

// Names are answered from the cache until their time is up, failures are asked again each
// time, literals never reach the system lookup, and a full cache drops the expired answers.
TEST(DefaultDnsForwardLookup, KeepsAnswersForTheirTimeOnly) {
  auto clocks = std::make_shared<kestro::testing::FakeClocks>();
  std::vector<std::string> asked;
  bool fail_next = false;
  DnsCacheOptions options;
  options.clocks = clocks;
  options.ttl = Duration::from_secs(1);
  options.max_entries = 2;
  options.system_lookup =
      [&](const std::string& address) -> Result<std::vector<asio::ip::tcp::endpoint>> {
    asked.push_back(address);
    if (fail_next) return fail(ProxyError::Dns, "no answer");
    return std::vector{asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.7"),
                                               static_cast<uint16_t>(asked.size()))};
  };
  DefaultDnsForwardLookup dns(std::move(options));
  auto resolve = [&](const char* address) {
    return kestro::testing::run_awaitable(dns.resolve(address));
  };

  auto first = resolve("db.internal:5432");
  ASSERT_TRUE(first);
  EXPECT_EQ(first->port(), 1);
  clocks->advance(Duration::from_millis(999));
  auto again = resolve("db.internal:5432");
  ASSERT_TRUE(again);
  EXPECT_EQ(again->port(), 1) << "answered from the cache";
  EXPECT_EQ(asked.size(), 1u);
  clocks->advance(Duration::from_millis(1));
  auto renewed = resolve("db.internal:5432");
  ASSERT_TRUE(renewed);
  EXPECT_EQ(renewed->port(), 2) << "asked again once the time is up";

  fail_next = true;
  EXPECT_FALSE(resolve("other.internal:80"));
  EXPECT_FALSE(resolve("other.internal:80"));
  EXPECT_EQ(asked.size(), 4u) << "failures are not kept";
  fail_next = false;

  EXPECT_TRUE(resolve("127.0.0.1:80"));
  EXPECT_TRUE(resolve("[::1]:80"));
  EXPECT_EQ(asked.size(), 4u) << "literals are not looked up";

  // Full (two names): the expired one goes, the fresh one stays.
  ASSERT_TRUE(resolve("a.internal:1"));  // asked 5
  clocks->advance(Duration::from_secs(1));
  ASSERT_TRUE(resolve("b.internal:1"));  // asked 6: full, and db and a have expired and go
  ASSERT_TRUE(resolve("c.internal:1"));  // asked 7
  EXPECT_EQ(resolve("b.internal:1")->port(), 6) << "the fresh answer survived";
  EXPECT_EQ(resolve("c.internal:1")->port(), 7);
  EXPECT_EQ(asked.size(), 7u);
  // Full of fresh answers: all of them go.
  ASSERT_TRUE(resolve("d.internal:1"));  // asked 8
  EXPECT_EQ(resolve("b.internal:1")->port(), 9);
  EXPECT_EQ(asked.size(), 9u);
}

// Every address of a name comes back in the resolver's order (the kept answer too); `resolve`
// is the first of them, and a lookup that knows one address answers that one alone.
TEST(DefaultDnsForwardLookup, AllAddressesInTheResolversOrder) {
  const std::vector<asio::ip::tcp::endpoint> debian_localhost{
      {asio::ip::make_address("::1"), 6379}, {asio::ip::make_address("127.0.0.1"), 6379}};
  int asked = 0;
  DnsCacheOptions options;
  options.clocks = std::make_shared<kestro::testing::FakeClocks>();
  options.system_lookup = [&](const std::string&) -> Result<std::vector<asio::ip::tcp::endpoint>> {
    ++asked;
    return debian_localhost;
  };
  DefaultDnsForwardLookup dns(std::move(options));
  for (int i = 0; i < 2; ++i) {
    auto all = kestro::testing::run_awaitable(dns.resolve_all("localhost:6379"));
    ASSERT_TRUE(all);
    EXPECT_EQ(*all, debian_localhost);
  }
  EXPECT_EQ(asked, 1) << "the second answer was kept";
  auto kept = dns.resolve_all_now("localhost:6379");
  ASSERT_TRUE(kept && *kept);
  EXPECT_EQ(**kept, debian_localhost);
  auto first = kestro::testing::run_awaitable(dns.resolve("localhost:6379"));
  ASSERT_TRUE(first);
  EXPECT_EQ(*first, debian_localhost.front());

  class OneAddress final : public DnsForwardLookup {
   public:
    asio::awaitable<Result<asio::ip::tcp::endpoint>> resolve(std::string) override {
      co_return asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.3"), 1);
    }
  } one;
  auto only = kestro::testing::run_awaitable(one.resolve_all("db:1"));
  ASSERT_TRUE(only);
  ASSERT_EQ(only->size(), 1u);
  EXPECT_EQ(only->front().address().to_string(), "127.0.0.3");
}

}  // namespace
}  // namespace kestro::proxy
