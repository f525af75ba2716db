// The proxy route through the fake upstream proxy and tinyproxy, and what our TLS client offers
// as openssl s_server sees it.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "control_plane/fake_control_plane.hpp"
#include "control_plane/fake_upstream_proxy.hpp"
#include "controlplane/transport/test_fixture.hpp"
#include "testing/tinyproxy.hpp"

namespace kestro::controlplane {
namespace {

namespace asio = boost::asio;
using testing::FakeControlPlane;
using testing::FakeUpstreamProxy;
using ::testing::HasSubstr;

http::ProxyMatcher via(std::string host, std::optional<uint16_t> port,
                       std::string scheme = "http") {
  return http::ProxyMatcher::fixed(http::ProxyChoice{http::ProxyAddress{scheme, host, port}, {}});
}

uint16_t free_port() {
  asio::io_context io;
  tcp::acceptor a(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  return a.local_endpoint().port();
}

// A child process whose standard output the test reads; killed at the end.
class Child {
 public:
  explicit Child(const std::string& command) {
    int fds[2];
    if (pipe(fds) != 0 || pipe(input_) != 0) throw std::runtime_error("pipe");
    // Made before the fork: the child makes only async-signal-safe calls (testing/exec_array.hpp).
    const std::string shell_command = "exec " + command;
    pid_ = fork();
    if (pid_ == 0) {
      // Standard input stays open (openssl s_server ends at its end).
      dup2(input_[0], 0);
      close(input_[1]);
      dup2(fds[1], 1);
      dup2(fds[1], 2);
      close(fds[0]);
      execl("/bin/sh", "sh", "-c", shell_command.c_str(), nullptr);
      _exit(127);
    }
    close(fds[1]);
    close(input_[0]);
    out_ = fdopen(fds[0], "r");
  }
  ~Child() {
    kill(pid_, SIGTERM);
    waitpid(pid_, nullptr, 0);
    close(input_[1]);
    fclose(out_);
  }
  // Reads lines until one contains `text`; everything read so far.
  std::string read_until(std::string_view text) {
    char line[4096];
    while (fgets(line, sizeof line, out_)) {
      seen_ += line;
      if (std::string_view(line).find(text) != std::string_view::npos) break;
    }
    return seen_;
  }

 private:
  pid_t pid_;
  int input_[2];
  FILE* out_;
  std::string seen_;
};

class ProxyTest : public ChannelTest {};

TEST_F(ProxyTest, TunnelThroughTheFakeProxySendsExactlyTheConnectHead) {
  FakeControlPlane server({});
  std::string target = "localhost:" + std::to_string(server.port());
  struct Case {
    const char* name;
    FakeUpstreamProxy::Script script;
    std::string error;  // empty: the call works
  };
  using Mode = FakeUpstreamProxy::Mode;
  std::string prefix = "failed to connect to " + server.url() +
                       " via proxy: CONNECT handshake to " + target + " failed: ";
  std::vector<Case> cases = {
      {"200 with another reason and headers",
       {Mode::Tunnel, "HTTP/1.1 200 Tunnel Open Now\r\nX-Extra: 1\r\nVia: test\r\n\r\n", ""},
       ""},
      {"HTTP/1.0 200", {Mode::Tunnel, "HTTP/1.0 200 Connection established\r\n\r\n", ""}, ""},
      {"204", {Mode::Tunnel, "HTTP/1.1 204 No Content\r\n\r\n", ""}, ""},
      {"302",
       {Mode::ReplyAndClose, "HTTP/1.1 302 Found\r\nLocation: /x\r\n\r\n", ""},
       prefix + "non-success status from HTTP CONNECT request: 302 Found"},
      {"407",
       {Mode::ReplyAndClose, "HTTP/1.1 407 Proxy Authentication Required\r\n\r\n", ""},
       prefix + "non-success status from HTTP CONNECT request: 407 Proxy Authentication Required"},
      {"close before reply",
       {Mode::CloseBeforeReply, "", ""},
       prefix + "unable to send HTTP CONNECT request: end of stream"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeUpstreamProxy proxy(c.script);
    auto channel = open(server.url(), trust_test_ca(), via("127.0.0.1", proxy.port()));
    ASSERT_THAT(
        proxy.requests(),
        ::testing::ElementsAre("CONNECT " + target + " HTTP/1.1\r\nhost: " + target + "\r\n\r\n"));
    if (!c.error.empty()) {
      ASSERT_FALSE(channel);
      EXPECT_EQ(channel.error().message(), c.error);
      continue;
    }
    ASSERT_TRUE(channel) << channel.error().message();
    TavelCommanderClient client(BearerTokenService(*channel, token("t")));
    auto result = run(client.get_policy(PolicyRequest{"{}", "", ""}, unary_options()));
    ASSERT_TRUE(result) << result.error().message();
    EXPECT_EQ(server.calls().back().authority, target);
  }
}

TEST_F(ProxyTest, BytesAfterTheReplyHeadGoToTls) {
  FakeControlPlane server({});
  // Junk sent with the head in one write reaches the TLS layer, which rejects it as a record.
  FakeUpstreamProxy proxy({FakeUpstreamProxy::Mode::Tunnel, "HTTP/1.1 200 OK\r\n\r\n",
                           std::string("HTTP/1.1 junk\r\n\r\n")});
  auto channel = open(server.url(), trust_test_ca(), via("127.0.0.1", proxy.port()));
  ASSERT_FALSE(channel);
  EXPECT_THAT(
      channel.error().message(),
      ::testing::StartsWith("failed to connect to " + server.url() +
                            " via proxy: TLS handshake through upstream HTTP proxy failed: "));
}

TEST_F(ProxyTest, ProxyAddressesAndPorts) {
  FakeControlPlane server({});
  FakeUpstreamProxy proxy;
  // The first address refuses (nothing listens on 127.0.0.2), the next one is the proxy.
  std::vector<std::pair<std::string, uint16_t>> asked;
  Resolving two_addresses =
      [&asked](std::string host,
               uint16_t port) -> asio::awaitable<Result<std::vector<tcp::endpoint>>> {
    asked.emplace_back(host, port);
    co_return std::vector<tcp::endpoint>{tcp::endpoint(asio::ip::make_address("127.0.0.2"), port),
                                         tcp::endpoint(asio::ip::make_address("127.0.0.1"), port)};
  };
  ChannelEnvironment env = environment();
  env.resolve = two_addresses;
  auto channel = run(open_channel(server.url(), {}, via("proxy.test", proxy.port(), "socks5"),
                                  trust_test_ca(), env));
  ASSERT_TRUE(channel) << channel.error().message();
  EXPECT_EQ(asked.at(0), std::make_pair(std::string("proxy.test"), proxy.port()));

  // No port: port 80, whatever the scheme.
  asked.clear();
  env.resolve = [&asked](std::string host,
                         uint16_t port) -> asio::awaitable<Result<std::vector<tcp::endpoint>>> {
    asked.emplace_back(host, port);
    co_return std::vector<tcp::endpoint>{};
  };
  auto no_port = run(open_channel(server.url(), {}, via("proxy.test", std::nullopt, "https"),
                                  trust_test_ca(), env));
  ASSERT_FALSE(no_port);
  EXPECT_EQ(asked.at(0).second, 80);
  EXPECT_EQ(no_port.error().message(), "failed to connect to " + server.url() +
                                           " via proxy: TCP connect to proxy.test:80 failed: could "
                                           "not resolve to any address");

  auto no_host = open(server.url(), trust_test_ca(), via("", 3128));
  ASSERT_FALSE(no_host);
  EXPECT_EQ(no_host.error().message(), "no host specified in the upstream proxy configuration");

  // An IP control-plane host: the CONNECT target is the address, the certificate's IP name is
  // checked.
  std::string ip_url = "https://127.0.0.1:" + std::to_string(server.port());
  auto by_ip = open(ip_url, trust_test_ca(), via("127.0.0.1", proxy.port()));
  ASSERT_TRUE(by_ip) << by_ip.error().message();
  EXPECT_THAT(proxy.requests().back(), ::testing::StartsWith("CONNECT 127.0.0.1:"));
}

class TinyproxyTest : public ProxyTest {};

TEST_F(TinyproxyTest, CallThroughARealProxyAndItsAuthenticationFailure) {
  FakeControlPlane server({});
  auto tinyproxy = std::make_unique<testing::Tinyproxy>();
  auto channel = open(server.url(), trust_test_ca(), via("localhost", tinyproxy->port()));
  ASSERT_TRUE(channel) << channel.error().message();
  TavelCommanderClient client(BearerTokenService(*channel, token("t")));
  auto result = run(client.get_policy(PolicyRequest{"{}", "", ""}, unary_options()));
  ASSERT_TRUE(result) << result.error().message();
  tinyproxy.reset();

  testing::Tinyproxy guarded("BasicAuth user secret\n");
  auto refused = open(server.url(), trust_test_ca(), via("localhost", guarded.port()));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(),
            "failed to connect to " + server.url() +
                " via proxy: CONNECT handshake to localhost:" + std::to_string(server.port()) +
                " failed: non-success status from HTTP CONNECT request: 407 Proxy Authentication "
                "Required");
}

// What our TLS client offers, as openssl s_server reports it.
TEST_F(ProxyTest, ClientHelloOffersExactlyH2AndSniOnlyForNames) {
  const auto& pki = testing::test_pki();
  auto tls = build_control_plane_tls_config(trust_test_ca());
  for (std::string host : {"localhost", "127.0.0.1"}) {
    SCOPED_TRACE(host);
    uint16_t port = free_port();
    Child server("openssl s_server -accept 127.0.0.1:" + std::to_string(port) + " -cert " +
                 pki.server_cert + " -key " + pki.server_key + " -alpn h2 -tlsextdebug -naccept 1");
    server.read_until("ACCEPT");
    auto stream = run(connect_direct(io_.get_executor(), tls, system_resolver(), host, port));
    ASSERT_TRUE(stream) << stream.error().message();
    const unsigned char* proto = nullptr;
    unsigned int len = 0;
    SSL_get0_alpn_selected((*stream)->native_handle(), &proto, &len);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(proto), len), "h2");
    std::string seen = server.read_until("ALPN protocols advertised by the client");
    std::string rest = server.read_until("\n");
    EXPECT_THAT(rest, HasSubstr("ALPN protocols advertised by the client: h2\n"));
    EXPECT_THAT(rest, ::testing::Not(HasSubstr("h2,")));
    if (host == "localhost") {
      EXPECT_THAT(seen, HasSubstr("TLS client extension \"server name\""));
    } else {
      EXPECT_THAT(seen, ::testing::Not(HasSubstr("TLS client extension \"server name\"")));
    }
  }

  uint16_t port = free_port();
  Child old("openssl s_server -accept 127.0.0.1:" + std::to_string(port) + " -cert " +
            pki.server_cert + " -key " + pki.server_key +
            " -tls1_1 -cipher DEFAULT@SECLEVEL=0 -naccept 1");
  old.read_until("ACCEPT");
  auto stream = run(connect_direct(io_.get_executor(), tls, system_resolver(), "localhost", port));
  ASSERT_FALSE(stream);
  EXPECT_THAT(stream.error().message(), ::testing::StartsWith("TLS handshake failed: "));
}

}  // namespace
}  // namespace kestro::controlplane
