// The test CA's certificates are accepted by a verifying TLS client exactly for the names and
// addresses they carry, through intermediates too.

#include "testing/test_ca.hpp"

#include <gtest/gtest.h>
#include <openssl/ssl.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/ssl/host_name_verification.hpp>
#include <fstream>
#include <sstream>

#include "testing/loopback_server.hpp"

namespace kestro::testing {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;

// A blocking verifying client: true when the handshake with `peer_name` checked succeeds.
bool handshake_ok(const LoopbackServer& server, const std::string& anchor_pem,
                  const std::string& peer_name) {
  asio::io_context io;
  asio::ssl::context ctx(asio::ssl::context::tls_client);
  ctx.add_certificate_authority(asio::buffer(anchor_pem));
  ctx.set_verify_mode(asio::ssl::verify_peer);
  ctx.set_verify_callback(asio::ssl::host_name_verification(peer_name));
  asio::ssl::stream<tcp::socket> stream(io, ctx);
  stream.next_layer().connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), server.port()));
  boost::system::error_code ec;
  stream.handshake(asio::ssl::stream_base::client, ec);
  return !ec;
}

TEST(TestCa, LeafVerifiesForItsNamesAndAddressesOnly) {
  TestCa root;
  TestCa mid = root.issue_intermediate("Test Intermediate");
  struct Case {
    const char* label;
    bool via_intermediate;
    const char* peer_name;
    bool ok;
  } cases[] = {
      {"dns name", false, "localhost", true},
      {"ip address", false, "127.0.0.1", true},
      {"other name", false, "example.test", false},
      {"other address", false, "127.0.0.2", false},
      {"dns via intermediate", true, "localhost", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    const TestCa& issuer = c.via_intermediate ? mid : root;
    auto leaf = issuer.issue_for({"localhost", "127.0.0.1", "::1"});
    auto server = LoopbackServer::tls(
        make_server_tls_context(leaf), [](LoopbackServer::TlsStream& s) -> asio::awaitable<void> {
          co_await serve_http(s, [](const HttpRequest&) { return text_response(200, "ok"); });
        });
    EXPECT_EQ(handshake_ok(*server, root.certificate_pem(), c.peer_name), c.ok);
  }
}

TEST(TestCa, UntrustedRootAndExpiredLeafAreRefused) {
  TestCa root;
  TestCa other;
  LeafSpec spec;
  spec.dns_names = {"localhost"};
  spec.expired_days_ago = 2;
  auto expired = root.issue(spec);
  auto good = root.issue_for({"localhost"});
  auto serve = [](LoopbackServer::TlsStream&) -> asio::awaitable<void> { co_return; };
  auto good_server = LoopbackServer::tls(make_server_tls_context(good), serve);
  auto expired_server = LoopbackServer::tls(make_server_tls_context(expired), serve);
  EXPECT_FALSE(handshake_ok(*good_server, other.certificate_pem(), "localhost"));
  EXPECT_FALSE(handshake_ok(*expired_server, root.certificate_pem(), "localhost"));
  EXPECT_TRUE(handshake_ok(*good_server, root.certificate_pem(), "localhost"));
}

TEST(TempDir, WritesFilesAndRemovesThemAll) {
  std::filesystem::path where;
  {
    TempDir dir;
    where = dir.path();
    auto file = dir.write("a.pem", "text");
    std::ifstream in(file);
    std::stringstream read;
    read << in.rdbuf();
    EXPECT_EQ(read.str(), "text");
    EXPECT_EQ(std::filesystem::status(file).permissions() & std::filesystem::perms::all,
              std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  }
  EXPECT_FALSE(std::filesystem::exists(where));
}

}  // namespace
}  // namespace kestro::testing
