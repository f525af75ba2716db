// Client certificates for upstream mutual TLS, as a strict server sees them: openssl s_server
// demands a client certificate (-Verify 2 -verify_return_error) and trusts only the client CA's
// root, so a handshake succeeds only when the proxy presents the leaf and its intermediate.

#include <memory>
#include <string>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "proxy/exchange/client_tls.hpp"
#include "proxy/filters/connect_to_server.hpp"
#include "proxy/integration/pipeline_fixtures.hpp"
#include "testing/child_process.hpp"
#include "testing/log_capture.hpp"

namespace kestro::proxy::testing {
namespace {

using kestro::testing::ChildProcess;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

constexpr std::string_view kConnectWithChain =
    R"(, "connect": {"clientTlsAuthentication": {"certChain": "$CHAIN"}})";

// openssl s_server on a free loopback port, presenting a certificate of `server_ca` and
// verifying client certificates against `client_root` alone; it answers each request with its
// status page.
class StrictServer {
 public:
  StrictServer(const kestro::testing::TestCa& server_ca, const kestro::testing::TestCa& client_root)
      : port_(kestro::testing::free_loopback_port()) {
    auto leaf = server_ca.issue_for({"localhost", "127.0.0.1"});
    auto cert = dir_.write("server.pem", leaf.chain_pem).string();
    auto key = dir_.write("server.key", leaf.key_pem).string();
    auto client_ca = dir_.write("client-ca.pem", client_root.certificate_pem()).string();
    process_ = std::make_unique<ChildProcess>(std::vector<std::string>{
        "openssl", "s_server", "-accept", fmt::format("127.0.0.1:{}", port_), "-cert", cert, "-key",
        key, "-CAfile", client_ca, "-Verify", "2", "-verify_return_error", "-www"});
    std::string started = process_->read_until("ACCEPT");
    if (started.find("ACCEPT") == std::string::npos) {
      throw std::runtime_error("openssl s_server did not start: " + started);
    }
  }
  uint16_t port() const { return port_; }
  ChildProcess& process() { return *process_; }

 private:
  kestro::testing::TempDir dir_;
  uint16_t port_;
  std::unique_ptr<ChildProcess> process_;
};

struct ChainCase {
  std::string name;
  bool intermediate;  // the injected chain holds the intermediate after the leaf
};

class UpstreamMtls : public ::testing::TestWithParam<ChainCase> {};

TEST_P(UpstreamMtls, TheInjectedChainDecidesTheHandshake) {
  kestro::testing::LogCapture logs(log::LevelFilter::Trace);
  kestro::testing::TestCa server_ca;
  kestro::testing::TestCa client_root("Client Root");
  auto intermediate = client_root.issue_intermediate("Client Intermediate");
  auto leaf = intermediate.issue_for({"workload"});
  StrictServer server(server_ca, client_root);

  // The chain comes from the credential map, as a resolved credential does.
  std::string chain = GetParam().intermediate ? leaf.chain_pem : leaf.certificate_pem;
  auto key_pair = std::make_shared<ClientTlsKeyPair>(ClientTlsKeyPair{leaf.key_pem});
  ProxyHarness proxy(
      {},
      pipeline(upstream_trusting(server_ca),
               directive_from_json(directive_json(server.port(), true, "{}", kConnectWithChain)),
               {{"CHAIN", chain}}, key_pair));
  auto out = run_command(curl(proxy.port(), fmt::format("-i http://localhost:{}/", server.port())));

  if (GetParam().intermediate) {
    // s_server answers in HTTP/1.0 without a length; the proxy answers in its own version.
    EXPECT_THAT(out.output, StartsWith("HTTP/1.1 200 ")) << out.output;
    EXPECT_THAT(out.output, HasSubstr("s_server -accept"));  // its status page
    EXPECT_THAT(out.output, HasSubstr("Client certificate\n"));
    // The server built the chain from what the proxy presented: the root is the only
    // certificate it had of its own.
    std::string seen = server.process().read_until("depth=0 CN = workload\nverify return:1\n");
    EXPECT_THAT(seen, HasSubstr("depth=2 CN = Client Root\nverify return:1\n"));
    EXPECT_THAT(seen, HasSubstr("depth=1 CN = Client Intermediate\nverify return:1\n"));
    EXPECT_THAT(seen, HasSubstr("depth=0 CN = workload\nverify return:1\n"));
    EXPECT_THAT(seen, Not(HasSubstr("error")));
    EXPECT_EQ(proxy.metrics().credential_injections().value({"http", "success"}), 1u);
  } else {
    // The leaf alone does not lead to the root the server trusts.
    EXPECT_THAT(out.output, StartsWith("HTTP/1.1 504 ")) << out.output;
    EXPECT_THAT(out.output, HasSubstr(std::string(filters::kUpstreamFailurePrefix)));
    std::string seen = server.process().read_until("unable to get local issuer certificate");
    EXPECT_THAT(seen, HasSubstr("depth=0 CN = workload\nverify error:num=20:unable to get local "
                                "issuer certificate"));
  }
  EXPECT_THAT(logs.text(), Not(HasSubstr("PRIVATE KEY")));
}

INSTANTIATE_TEST_SUITE_P(Chains, UpstreamMtls,
                         ::testing::Values(ChainCase{"LeafAndIntermediate", true},
                                           ChainCase{"LeafAlone", false}),
                         [](const auto& info) { return info.param.name; });

TEST(UpstreamMtlsRefused, WithoutAClientCertificateTheHandshakeFailsWith504) {
  kestro::testing::LogCapture logs(log::LevelFilter::Trace);
  kestro::testing::TestCa server_ca;
  kestro::testing::TestCa client_root("Client Root");
  StrictServer server(server_ca, client_root);
  ProxyHarness proxy({}, pipeline(upstream_trusting(server_ca),
                                  directive_from_json(directive_json(server.port(), true, "{}"))));
  auto out = run_command(curl(proxy.port(), fmt::format("-i http://localhost:{}/", server.port())));
  EXPECT_THAT(out.output, StartsWith("HTTP/1.1 504 ")) << out.output;
  EXPECT_THAT(out.output, HasSubstr(std::string(filters::kUpstreamFailurePrefix)));
  EXPECT_THAT(server.process().read_until("peer did not return a certificate"),
              HasSubstr("peer did not return a certificate"));
  EXPECT_THAT(logs.text(), HasSubstr(std::string(filters::kUpstreamFailurePrefix)));
}

}  // namespace
}  // namespace kestro::proxy::testing
