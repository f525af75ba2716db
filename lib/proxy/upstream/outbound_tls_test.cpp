#include "proxy/upstream/outbound_tls.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/pem.h>

#include "testing/fake_clocks.hpp"
#include "testing/log_capture.hpp"
#include "testing/run_awaitable.hpp"
#include "testing/test_ca.hpp"
#include "testing/waiting.hpp"
#include "proxy/tunnel/tls_decryption.hpp"

namespace kestro::proxy {
namespace {

std::string der_of(const std::string& pem) {
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  unsigned char* der = nullptr;
  int len = i2d_X509(cert, &der);
  std::string out(reinterpret_cast<char*>(der), static_cast<size_t>(len));
  OPENSSL_free(der);
  X509_free(cert);
  return out;
}

TEST(TenantCaPattern, CommonNames) {
  struct Case {
    std::string cn;
    bool tenant;
  };
  std::vector<Case> cases = {
      {"Kestro Tenant abc123 Root CA", true},     {"Kestro Tenant t1 Issuing CA", true},
      {"Kestro Tenant t1 Intermediate CA", true}, {"Acme Kestro Tenant t1 Root CA (2026)", true},
      {"Kestro Tenant ABC Root CA", false},       {"Kestro Tenant abc Signing CA", false},
      {"Kestro Tenant  Root CA", false},          {"kestro tenant abc Root CA", false},
      {"Kestro Tenant abc Root", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.cn);
    EXPECT_EQ(matches_tenant_ca_pattern(c.cn), c.tenant);
  }
}

TEST(TenantCaCertificate, SubjectOrIssuer) {
  kestro::testing::TestCa root("Kestro Tenant abc123 Root CA");
  kestro::testing::TestCa other("Public Root CA");
  EXPECT_TRUE(is_tenant_ca_certificate(der_of(root.certificate_pem())));
  auto issuing = root.issue_intermediate("Kestro Tenant abc123 Issuing CA");
  EXPECT_TRUE(is_tenant_ca_certificate(der_of(issuing.certificate_pem())));
  // A leaf of the tenant CA: its issuer's name matches.
  EXPECT_TRUE(is_tenant_ca_certificate(der_of(root.issue_for({"svc.test"}).certificate_pem)));
  EXPECT_FALSE(is_tenant_ca_certificate(der_of(other.certificate_pem())));
  EXPECT_FALSE(is_tenant_ca_certificate("not a certificate"));
}

// Each certificate is added, left out as a tenant CA, or logged and left out when it does not
// parse; the rest of the store is still used.
TEST(OutboundRootStore, EveryCertificateIsAddedOrLoggedAndLeftOut) {
  kestro::testing::TestCa tenant("Kestro Tenant t1 Root CA");
  kestro::testing::TestCa upstream("Upstream Test Root");
  kestro::testing::TempDir dir;
  const std::string broken = "-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n";
  auto roots =
      dir.write("roots.pem", tenant.certificate_pem() + broken + upstream.certificate_pem());
  kestro::testing::LogCapture logs(log::LevelFilter::Trace);
  auto loaded = load_native_root_certificates({roots.string(), std::nullopt});
  ASSERT_TRUE(loaded);
  EXPECT_EQ((*loaded)->size(), 1u);
  auto logged = [&](std::string_view level, std::string_view message) {
    for (const auto& line : logs.lines()) {
      if (line.find(level) != std::string::npos &&
          line.find("kestro_proxy::tls") != std::string::npos &&
          line.find(message) != std::string::npos) {
        return true;
      }
    }
    return false;
  };
  EXPECT_TRUE(
      logged("DEBUG", "Removing tenant CA cert from root cert store for outbound connections."))
      << logs.text();
  EXPECT_TRUE(logged("ERROR",
                     "Failed to add cert, error: the certificate does not parse, cert: "
                     "b\"\\x00\\x00\\x00\""))
      << logs.text();
  EXPECT_THAT(logs.text(),
              ::testing::HasSubstr("Added cert to root store:\n" +
                                   byte_string_literal(der_of(upstream.certificate_pem())) + "\n"));
}

TEST(OutboundRootStore, LoadsOnlyTheFileMinusTenantCasAndSwapsSnapshots) {
  kestro::testing::TestCa tenant("Kestro Tenant t1 Root CA");
  kestro::testing::TestCa upstream("Upstream Test Root");
  kestro::testing::TestCa second("Second Test Root");
  kestro::testing::TempDir dir;
  auto roots = dir.write("roots.pem", tenant.certificate_pem() + upstream.certificate_pem() +
                                          second.certificate_pem());
  controlplane::CertificateSources sources{roots.string(), std::nullopt};
  auto loaded = load_native_root_certificates(sources);
  ASSERT_TRUE(loaded);
  EXPECT_EQ((*loaded)->size(), 2u);

  auto missing =
      load_native_root_certificates({(dir.path() / "absent.pem").string(), std::nullopt});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "Failed to load native certificates");

  OutboundRootStore store;
  EXPECT_EQ(store.current()->size(), 0u);  // empty before the first update
  auto update = [&] {
    return kestro::testing::run_awaitable(update_root_certificates(store, sources));
  };
  ASSERT_TRUE(update());
  auto first = store.current();
  EXPECT_EQ(first->size(), 2u);
  auto context = first->client_context();
  EXPECT_EQ(context.get(), first->client_context().get());  // one context per snapshot

  // A root removed from the file is gone after the next reload; readers keep their snapshot.
  (void)dir.write("roots.pem", upstream.certificate_pem());
  ASSERT_TRUE(update());
  EXPECT_NE(store.current().get(), first.get());
  EXPECT_EQ(store.current()->size(), 1u);
  EXPECT_EQ(first->size(), 2u);

  // A reload that fails keeps the snapshot it would have replaced.
  auto kept = store.current();
  std::filesystem::remove(roots);
  EXPECT_FALSE(update());
  EXPECT_EQ(store.current().get(), kept.get());
}

}  // namespace
}  // namespace kestro::proxy
