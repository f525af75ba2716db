#include "proxy/dns.hpp"

#include <gtest/gtest.h>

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

}  // namespace
}  // namespace kestro::proxy
