#pragma once
// A certificate authority for tests, made in memory with OpenSSL: a self-signed root, optional
// intermediates, and leaf certificates with DNS and IP subject alternative names. Keys are
// EC P-256 (fast to make). Every certificate is valid from one hour ago for `valid_days`.
//
//   kestro::testing::TestCa ca;                                    // a new root
//   auto leaf = ca.issue_for({"localhost", "127.0.0.1", "::1"});  // DNS and IP SANs
//   kestro::testing::TempDir dir;
//   auto root_file = dir.write("root.pem", ca.certificate_pem());
//   auto server = make_server_tls_context(leaf);                   // testing/tls_server.hpp
//
// Intermediates: `auto mid = ca.issue_intermediate("Test Intermediate");` then
// `mid.issue_for(...)`; the leaf's `chain_pem` holds the leaf and the intermediates up to (not
// including) the root, the form a server presents.
//
// Failures of OpenSSL throw std::runtime_error: this is test code, and a test that cannot make
// its certificates cannot go on.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

typedef struct evp_pkey_st EVP_PKEY;
typedef struct x509_st X509;

namespace kestro::testing {

struct LeafSpec {
  std::string common_name = "localhost";
  std::vector<std::string> dns_names;     // subjectAltName DNS entries
  std::vector<std::string> ip_addresses;  // subjectAltName IP entries ("127.0.0.1", "::1")
  int valid_days = 30;
  // When positive, the certificate's validity ended that many days ago.
  int expired_days_ago = 0;
};

// A certificate with its private key, in PEM form.
struct IssuedCertificate {
  std::string certificate_pem;  // this certificate alone
  std::string chain_pem;        // this certificate, then its issuers below the root
  std::string key_pem;          // PKCS#8 private key
};

class TestCa {
 public:
  // A new self-signed root.
  explicit TestCa(std::string common_name = "Kestro Test Root CA");
  ~TestCa();
  TestCa(TestCa&&) noexcept;
  TestCa& operator=(TestCa&&) noexcept;

  // A leaf (end-entity) certificate for server and client authentication.
  IssuedCertificate issue(const LeafSpec& spec) const;
  // A leaf for `names`: each one that is an IPv4 or IPv6 address becomes an IP SAN, any other a
  // DNS SAN; the first is the common name. Valid for 30 days.
  IssuedCertificate issue_for(const std::vector<std::string>& names) const;
  // A leaf for the public key of a PKCS#10 request (PEM), as a tenant CA issues one: the
  // request's signature is checked, its subject alternative names are copied, the common name is
  // the request's (or `fallback_common_name` when it has none); valid for `valid_seconds` from
  // one hour ago. Returns the leaf followed by this CA's chain and certificate, in PEM.
  std::string sign_request(std::string_view csr_pem, long valid_seconds,
                           const std::string& fallback_common_name = "leaf") const;
  // A CA certificate signed by this one; leaves it issues carry it in their chain.
  TestCa issue_intermediate(std::string common_name) const;

  // This CA's certificate (the trust anchor, for a root).
  const std::string& certificate_pem() const noexcept { return certificate_pem_; }
  // This CA's certificate and its issuers below the root (empty for a root).
  const std::string& chain_pem() const noexcept { return chain_pem_; }
  const std::string& key_pem() const noexcept { return key_pem_; }

 private:
  struct Empty {};
  explicit TestCa(Empty) {}

  struct Deleter {
    void operator()(EVP_PKEY* key) const noexcept;
    void operator()(X509* cert) const noexcept;
  };
  std::unique_ptr<EVP_PKEY, Deleter> key_;
  std::unique_ptr<X509, Deleter> cert_;
  std::string certificate_pem_;
  std::string chain_pem_;
  std::string key_pem_;
};

// A directory under the system temporary directory, removed with everything in it on
// destruction.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const noexcept { return path_; }
  // Writes `contents` to `name` inside the directory (mode 0600) and returns its path.
  std::filesystem::path write(std::string_view name, std::string_view contents) const;

 private:
  std::filesystem::path path_;
};

}  // namespace kestro::testing
