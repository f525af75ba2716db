#include "http/platform_roots.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <filesystem>

#include "testing/test_ca.hpp"

namespace kestro::http {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using testing::TempDir;
using testing::TestCa;

std::string der_of(const std::string& pem) {
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  unsigned char* out = nullptr;
  const int len = i2d_X509(cert, &out);
  std::string der(reinterpret_cast<const char*>(out), static_cast<size_t>(len));
  OPENSSL_free(out);
  X509_free(cert);
  return der;
}

TEST(PlatformRoots, SourcesAndOrder) {
  const TestCa a("Root A"), b("Root B"), c("Root C");
  const std::string da = der_of(a.certificate_pem()), db = der_of(b.certificate_pem()),
                    dc = der_of(c.certificate_pem());
  TempDir files, dir1, dir2;
  // Other PEM sections and text around the certificates are passed over.
  const auto bundle = files.write(
      "bundle.pem", "comment\n" + b.certificate_pem() +
                        "-----BEGIN PRIVATE KEY-----\nAAAA\n-----END PRIVATE KEY-----\n" +
                        a.certificate_pem());
  dir1.write("2.pem", a.certificate_pem());
  dir1.write("1.crt", c.certificate_pem());  // any file name; read in sorted order
  std::filesystem::create_directory(dir1.path() / "sub");
  dir1.write("sub/ignored.pem", b.certificate_pem());
  dir2.write("x", b.certificate_pem());

  struct Case {
    const char* label;
    CertificateSources sources;
    std::vector<std::string> der;
  };
  const Case cases[] = {
      {"file", {bundle.string(), std::nullopt}, {db, da}},
      {"directory, sorted, subdirectories not entered",
       {std::nullopt, dir1.path().string()},
       {dc, da}},
      {"directories separated by colons, empty entries skipped",
       {std::nullopt, ":" + dir2.path().string() + "::" + dir1.path().string()},
       {db, dc, da}},
      {"file, then directory", {bundle.string(), dir2.path().string()}, {db, da, db}},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.label);
    const LoadedCertificates loaded = load_platform_certificates(k.sources);
    EXPECT_THAT(loaded.errors, IsEmpty());
    EXPECT_EQ(loaded.der, k.der);
  }
}

TEST(PlatformRoots, UnreadableSourcesAreReportedNotFatal) {
  const TestCa a;
  TempDir dir;
  const std::string missing = (dir.path() / "missing.pem").string();
  // A broken base64 body after a good certificate: the good one stays.
  const auto broken =
      dir.write("broken.pem", a.certificate_pem() +
                                  "-----BEGIN CERTIFICATE-----\n!!!!\n-----END CERTIFICATE-----\n");

  LoadedCertificates loaded = load_platform_certificates({missing, std::nullopt});
  EXPECT_THAT(loaded.der, IsEmpty());
  ASSERT_EQ(loaded.errors.size(), 1u);
  EXPECT_THAT(loaded.errors[0], HasSubstr(missing + ": "));

  loaded = load_platform_certificates({broken.string(), (dir.path() / "none").string()});
  EXPECT_EQ(loaded.der.size(), 1u);
  ASSERT_EQ(loaded.errors.size(), 2u);
  EXPECT_THAT(loaded.errors[0], HasSubstr(broken.string() + ": "));
  EXPECT_THAT(loaded.errors[1], HasSubstr((dir.path() / "none").string() + ": "));
}

TEST(PlatformRoots, EnvironmentAndDefault) {
  using Vars = std::map<std::string, std::string, std::less<>>;
  CertificateSources s = certificate_sources(
      cli::MapEnvironment(Vars{{"SSL_CERT_FILE", "/f.pem"}, {"SSL_CERT_DIR", ""}}));
  EXPECT_EQ(s.file, "/f.pem");
  EXPECT_EQ(s.directory, std::nullopt);  // empty counts as unset
  s = certificate_sources(cli::MapEnvironment(Vars{{"SSL_CERT_DIR", "/d1:/d2"}}));
  EXPECT_EQ(s.file, std::nullopt);
  EXPECT_EQ(s.directory, "/d1:/d2");

  // Neither set: the Debian bundle (installed on the build machines).
  if (!std::filesystem::exists(kDebianCertificateBundle)) GTEST_SKIP() << "no system bundle";
  const LoadedCertificates loaded = load_platform_certificates({});
  EXPECT_THAT(loaded.errors, IsEmpty());
  EXPECT_GT(loaded.der.size(), 10u);
}

}  // namespace
}  // namespace kestro::http
