// The tenant root CA download against a loopback HTTPS stub, the PEM reader and writer, and
// get-tenant-ca-cert as a real process reaching the stub through an HTTPS proxy.
#include "desktop/cli/tenant_certs.hpp"

#include <boost/asio/read_until.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/write.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <gtest/gtest.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <sys/stat.h>

#include "base/runtime.hpp"
#include "desktop/cli/commands.hpp"
#include "desktop/ipc/fake_daemon_test_util.hpp"
#include "desktop/common/process_test_util.hpp"
#include "testing/loopback_server.hpp"
#include "testing/test_ca.hpp"

namespace kestro::desktop {
namespace {
namespace asio = boost::asio;
using kestro::testing::LoopbackServer;
using kestro::testing::TestCa;

std::string der_of(const std::string& pem) {
  auto der = first_pem_certificate(pem);
  EXPECT_TRUE(der) << (der ? "" : der.error().message());
  return der ? *der : "";
}

// Serves `body` with `status` at every path over TLS for the names given.
std::unique_ptr<LoopbackServer> ca_endpoint(const TestCa& ca, std::vector<std::string> names,
                                            unsigned status, std::string body) {
  auto leaf = ca.issue_for(names);
  return LoopbackServer::tls(kestro::testing::make_server_tls_context(leaf),
                             [status, body](LoopbackServer::TlsStream& s) -> asio::awaitable<void> {
                               co_await kestro::testing::serve_http(s, [&](const auto&) {
                                 return kestro::testing::text_response(status, body);
                               });
                             });
}

Result<std::string> download(const TestCa& ca, const std::string& url) {
  static auto runtime = std::move(*Runtime::create());
  http::ClientSettings settings;
  settings.extra_root_pems = {ca.certificate_pem()};
  settings.proxy = http::ProxyMatcher{};
  return runtime->block_on(download_tenant_ca_cert(url, settings));
}

TEST(TenantCerts, PemReadingAndWriting) {
  TestCa ca;
  auto a = ca.issue_for({"a.test"}), b = ca.issue_for({"b.test"});
  // The first certificate wins; other sections and text around them are skipped.
  EXPECT_EQ(der_of("junk\n" + a.key_pem + a.certificate_pem + "more\n" + b.certificate_pem),
            der_of(a.certificate_pem));
  EXPECT_NE(der_of(a.certificate_pem), der_of(b.certificate_pem));
  auto none = first_pem_certificate("<html>not here</html>");
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(),
            "The tenant CA certificate response contained no PEM certificate");
  EXPECT_FALSE(first_pem_certificate(a.key_pem));
  for (std::string bad : {"-----BEGIN CERTIFICATE-----\nAAAA\n",
                          "-----BEGIN CERTIFICATE-----\n!!!!\n-----END CERTIFICATE-----\n"}) {
    auto r = first_pem_certificate(bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error().message(), "Unable to parse the tenant CA certificate response as PEM");
    EXPECT_NE(r.error().cause(), nullptr);
  }

  EXPECT_EQ(encode_certificate_pem("\x01"),
            "-----BEGIN CERTIFICATE-----\nAQ==\n-----END CERTIFICATE-----\n");
  std::string der = der_of(a.certificate_pem);
  std::string pem = encode_certificate_pem(der);
  EXPECT_EQ(der_of(pem), der);
  size_t first = pem.find('\n') + 1;
  EXPECT_EQ(pem.find('\n', first) - first, 64u);  // lines of 64 characters
  EXPECT_EQ(pem.find('\r'), std::string::npos);
  // Byte for byte what OpenSSL writes for the same certificate.
  EXPECT_EQ(pem, a.certificate_pem);
}

TEST(TenantCerts, DownloadAndItsErrors) {
  TestCa ca;
  auto leaf = ca.issue_for({"x.test"});
  auto good = ca_endpoint(ca, {"127.0.0.1"}, 200, "header\n" + leaf.chain_pem);
  std::string url = "https://127.0.0.1:" + std::to_string(good->port()) + "/api/v1/root-ca";
  auto der = download(ca, url);
  ASSERT_TRUE(der) << format_error_chain(der.error());
  EXPECT_EQ(*der, der_of(leaf.certificate_pem));

  auto missing = ca_endpoint(ca, {"127.0.0.1"}, 404, "no");
  std::string missing_url =
      "https://127.0.0.1:" + std::to_string(missing->port()) + "/api/v1/root-ca";
  auto not_found = download(ca, missing_url);
  ASSERT_FALSE(not_found);
  EXPECT_EQ(not_found.error().message(),
            "Unable to get the tenant CA certificate: As a next step, try accessing " +
                missing_url + " from your browser");

  auto html = ca_endpoint(ca, {"127.0.0.1"}, 200, "<html></html>");
  auto empty = download(ca, "https://127.0.0.1:" + std::to_string(html->port()) + "/");
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().message(),
            "The tenant CA certificate response contained no PEM certificate");

  // An untrusted server is a fetch error with the hint; an unparseable URL one without.
  TestCa other;
  auto stranger = ca_endpoint(other, {"127.0.0.1"}, 200, leaf.certificate_pem);
  std::string stranger_url = "https://127.0.0.1:" + std::to_string(stranger->port()) + "/r";
  auto untrusted = download(ca, stranger_url);
  ASSERT_FALSE(untrusted);
  EXPECT_EQ(untrusted.error().message(),
            "Unable to get the tenant CA certificate: As a next step, try accessing " +
                stranger_url + " from your browser");
  auto bad_url = download(ca, "https://");
  ASSERT_FALSE(bad_url);
  EXPECT_EQ(bad_url.error().message(), "Unable to get the tenant CA certificate");
}

TEST(TenantCerts, FormatFromTheFileName) {
  for (auto [name, format] :
       std::vector<std::pair<std::string, CertFormat>>{{"ca.CER", CertFormat::Der},
                                                       {"ca.der", CertFormat::Der},
                                                       {"/d/ca.crt", CertFormat::Pem},
                                                       {"ca", CertFormat::Pem},
                                                       {"x.der.txt", CertFormat::Pem},
                                                       {".der", CertFormat::Pem},
                                                       {"dir.der/ca", CertFormat::Pem}}) {
    EXPECT_EQ(cert_format_for(name), format) << name;
  }
}

// An HTTPS proxy for the jxd process: every CONNECT is answered 200 and tunnelled to `target`,
// whatever host it names (the tenant's name does not resolve here).
std::unique_ptr<LoopbackServer> connect_relay(uint16_t target) {
  return LoopbackServer::plain([target](asio::ip::tcp::socket& client) -> asio::awaitable<void> {
    using namespace asio::experimental::awaitable_operators;
    asio::streambuf head;
    co_await asio::async_read_until(client, head, "\r\n\r\n", asio::use_awaitable);
    co_await asio::async_write(client, asio::buffer(std::string("HTTP/1.1 200 OK\r\n\r\n")),
                               asio::use_awaitable);
    asio::ip::tcp::socket server(client.get_executor());
    co_await server.async_connect({asio::ip::make_address("127.0.0.1"), target},
                                  asio::use_awaitable);
    auto pump = [](asio::ip::tcp::socket& from,
                   asio::ip::tcp::socket& to) -> asio::awaitable<void> {
      char buf[4096];
      for (;;) {
        size_t n = co_await from.async_read_some(asio::buffer(buf), asio::use_awaitable);
        co_await asio::async_write(to, asio::buffer(buf, n), asio::use_awaitable);
      }
    };
    try {
      co_await (pump(client, server) || pump(server, client));
    } catch (...) {
    }
  });
}

TEST(TenantCerts, GetTenantCaCertAsAProcess) {
  TestCa ca;
  kestro::testing::TempDir dir;
  auto anchors = dir.write("anchors.pem", ca.certificate_pem());
  auto root = ca.issue_for({"x.test"});  // what the endpoint serves as the tenant's root
  auto tenant = ca_endpoint(ca, {"acme.b.test"}, 200, root.certificate_pem);
  auto relay = connect_relay(tenant->port());
  testing::TempHome home;
  std::vector<std::string> env{"SSL_CERT_FILE=" + anchors.string(),
                               "HTTPS_PROXY=http://127.0.0.1:" + std::to_string(relay->port()),
                               "XDG_RUNTIME_DIR=" + home.dir.string()};

  auto r = testing::run_jxd(home, {"get-tenant-ca-cert", "--tenant-id", "acme"}, env);
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.err.substr(0, r.err.find('\n')),
            "Error: Unable to get the tenant CA certificate: As a next step, try accessing "
            "https://acme.kestro.cloud/api/v1/root-ca from your browser");

  auto pem = testing::run_jxd(
      home, {"get-tenant-ca-cert", "--tenant-id", "acme", "--stack-domain", "a.b.test"}, env);
  EXPECT_EQ(pem.exit_code, 0) << pem.err;
  EXPECT_EQ(pem.out, root.certificate_pem);
  EXPECT_EQ(relay->connections(), 2u);

  std::filesystem::path file = home.dir / "ca.cer";
  auto der = testing::run_jxd(
      home, {"get-tenant-ca-cert", "--stack-domain", "a.b.test", "--file", file.string()}, [&] {
        auto e = env;
        e.push_back("KESTRO_TENANT_ID=acme");
        return e;
      }());
  EXPECT_EQ(der.exit_code, 0) << der.err;
  EXPECT_EQ(testing::slurp_file(file), der_of(root.certificate_pem));
  EXPECT_EQ(
      der.out,
      "To trust this root CA certificate, you can run this command:\n"
      "    sudo openssl x509 -inform der -in " +
          file.string() +
          " -out /usr/local/share/ca-certificates/kestro-tenant-ca.crt && sudo update-ca-certificates\n");

  auto again = testing::run_jxd(
      home, {"get-tenant-ca-cert", "--tenant-id", "acme", "--file", file.string()}, env);
  EXPECT_EQ(again.exit_code, 1);
  EXPECT_EQ(again.err, "Error: You must specify --overwrite if you intend to overwrite " +
                           file.string() + "\n");
  auto into_dir = testing::run_jxd(home,
                                   {"get-tenant-ca-cert", "--tenant-id", "acme", "--stack-domain",
                                    "a.b.test", "--file", home.dir.string(), "--overwrite"},
                                   env);
  EXPECT_EQ(into_dir.exit_code, 1);
  EXPECT_EQ(into_dir.err.substr(0, into_dir.err.find('\n')),
            "Error: Unable to create " + home.dir.string() + " for the tenant CA certificate");

  auto no_tenant = testing::run_jxd(home, {"get-tenant-ca-cert"}, env);
  EXPECT_EQ(no_tenant.exit_code, 1);
  EXPECT_EQ(no_tenant.err, "Error: Missing tenant ID\n");
}

}  // namespace
}  // namespace kestro::desktop

namespace kestro::desktop {
namespace {

TEST(TenantCerts, TheDaemonsTenancyAndTheAwsBundleDownload) {
  TestCa ca;
  kestro::testing::TempDir dir;
  auto anchors = dir.write("anchors.pem", ca.certificate_pem());
  auto root = ca.issue_for({"x.test"});
  auto tenant = ca_endpoint(ca, {"acme.b.test"}, 200, "text before\n" + root.certificate_pem);
  auto relay = connect_relay(tenant->port());
  testing::TempHome home;
  std::filesystem::path runtime = home.dir / "run";
  std::filesystem::create_directory(runtime);
  ::chmod(runtime.c_str(), 0700);
  std::vector<std::string> env{"SSL_CERT_FILE=" + anchors.string(),
                               "HTTPS_PROXY=http://127.0.0.1:" + std::to_string(relay->port()),
                               "XDG_RUNTIME_DIR=" + runtime.string()};
  std::string later = "\"2200-01-01T00:00:00Z\"";
  testing::FakeDaemon cred(
      runtime / "kestro_desktop" / "credentiald",
      {{"\"CredentialStatusReq\"",
        {"{\"CredentialStatusResp\":{\"token_expires_at\":" + later +
         ",\"existing_tenancy\":{\"tenant\":\"acme\",\"stack_domain\":\"a.b.test\"}}}"}}});
  testing::FakeDaemon proxy(
      runtime / "kestro_desktop" / "proxyd",
      {{"\"DaemonStatusReq\"", {testing::proxy_status_reply(1, {{8127, "http"}})}}});

  // Nothing configured: tenant and stack domain both come from the daemon.
  auto pem = testing::run_jxd(home, {"get-tenant-ca-cert"}, env);
  EXPECT_EQ(pem.exit_code, 0) << pem.err;
  EXPECT_EQ(pem.out, root.certificate_pem);
  // Another tenant: the daemon's stack domain is not used for it (the default one is).
  auto other = testing::run_jxd(home, {"get-tenant-ca-cert", "--tenant-id", "beta"}, env);
  EXPECT_EQ(other.exit_code, 1);
  EXPECT_NE(other.err.find("https://beta.kestro.cloud/api/v1/root-ca"), std::string::npos)
      << other.err;

  // beta tool aws downloads the missing bundle once, even for a dry run, and reuses it after.
  auto dry = testing::run_jxd(
      home, {"beta", "tool", "aws", "--dry-run", "sts", "get-caller-identity"}, env);
  EXPECT_EQ(dry.exit_code, 0) << dry.err;
  std::filesystem::path bundle = home.config() / "ca_root_acme_a_b_test.pem";
  EXPECT_EQ(testing::slurp_file(bundle), root.certificate_pem);
  EXPECT_NE(dry.out.find("AWS_CA_BUNDLE=" + bundle.string() + "\n"), std::string::npos) << dry.out;
  EXPECT_TRUE(
      dry.out.ends_with("HTTPS_PROXY='http://127.0.0.1:8127'\naws sts get-caller-identity\n"))
      << dry.out;
  size_t downloads = tenant->connections();
  auto again = testing::run_jxd(home, {"beta", "tool", "aws", "--dry-run", "s3", "ls"}, env);
  EXPECT_EQ(again.exit_code, 0);
  EXPECT_EQ(tenant->connections(), downloads);
  // No temporary file is left beside the bundle.
  size_t files = 0;
  for (const auto& e : std::filesystem::directory_iterator(home.config()))
    files += e.is_regular_file();
  EXPECT_EQ(files, 1u);
}

}  // namespace
}  // namespace kestro::desktop
