#include "testing/test_ca.hpp"

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <arpa/inet.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <fstream>
#include <stdexcept>
#include <system_error>

namespace kestro::testing {
namespace {

[[noreturn]] void openssl_failed(const char* what) {
  throw std::runtime_error(std::string("test CA: OpenSSL failed: ") + what);
}

template <class T>
T* check(T* p, const char* what) {
  if (p == nullptr) openssl_failed(what);
  return p;
}

void check(int ok, const char* what) {
  if (ok <= 0) openssl_failed(what);
}

EVP_PKEY* make_key() { return check(EVP_EC_gen("P-256"), "EC key generation"); }

std::string bio_text(BIO* bio) {
  char* data = nullptr;
  long size = BIO_get_mem_data(bio, &data);
  return std::string(data, static_cast<size_t>(size));
}

std::string cert_pem(X509* cert) {
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(check(BIO_new(BIO_s_mem()), "BIO"), BIO_free);
  check(PEM_write_bio_X509(bio.get(), cert), "writing certificate");
  return bio_text(bio.get());
}

std::string private_key_pem(EVP_PKEY* key) {
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(check(BIO_new(BIO_s_mem()), "BIO"), BIO_free);
  check(PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr),
        "writing key");
  return bio_text(bio.get());
}

void add_extension(X509* cert, X509V3_CTX* ctx, int nid, const std::string& value) {
  X509_EXTENSION* ext = check(X509V3_EXT_conf_nid(nullptr, ctx, nid, value.c_str()), "extension");
  int ok = X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
  check(ok, "adding extension");
}

// A certificate for `subject_key` signed by `issuer_key` (self-signed when `issuer` is null).
X509* make_certificate(const std::string& common_name, EVP_PKEY* subject_key, X509* issuer,
                       EVP_PKEY* issuer_key, bool is_ca, const std::string& san,
                       long not_after_seconds) {
  X509* cert = check(X509_new(), "X509_new");
  check(X509_set_version(cert, 2), "version");
  unsigned char serial[16];
  check(RAND_bytes(serial, sizeof serial), "serial");
  serial[0] &= 0x7f;
  BIGNUM* bn = check(BN_bin2bn(serial, sizeof serial, nullptr), "serial number");
  check(BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(cert)) != nullptr ? 1 : 0, "serial");
  BN_free(bn);
  check(X509_gmtime_adj(X509_getm_notBefore(cert), -3600) != nullptr ? 1 : 0, "notBefore");
  check(X509_gmtime_adj(X509_getm_notAfter(cert), not_after_seconds) != nullptr ? 1 : 0,
        "notAfter");
  if (not_after_seconds < 0) {
    check(X509_gmtime_adj(X509_getm_notBefore(cert), not_after_seconds - 86400) != nullptr ? 1 : 0,
          "notBefore");
  }
  check(X509_set_pubkey(cert, subject_key), "public key");
  X509_NAME* name = X509_get_subject_name(cert);
  check(X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8,
                                   reinterpret_cast<const unsigned char*>(common_name.c_str()), -1,
                                   -1, 0),
        "subject");
  check(X509_set_issuer_name(cert, issuer ? X509_get_subject_name(issuer) : name), "issuer");

  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer ? issuer : cert, cert, nullptr, nullptr, 0);
  if (is_ca) {
    add_extension(cert, &ctx, NID_basic_constraints, "critical,CA:TRUE");
    add_extension(cert, &ctx, NID_key_usage, "critical,keyCertSign,cRLSign,digitalSignature");
  } else {
    add_extension(cert, &ctx, NID_basic_constraints, "critical,CA:FALSE");
    add_extension(cert, &ctx, NID_key_usage, "critical,digitalSignature,keyEncipherment");
    add_extension(cert, &ctx, NID_ext_key_usage, "serverAuth,clientAuth");
  }
  add_extension(cert, &ctx, NID_subject_key_identifier, "hash");
  if (issuer) add_extension(cert, &ctx, NID_authority_key_identifier, "keyid:always");
  if (!san.empty()) add_extension(cert, &ctx, NID_subject_alt_name, san);
  check(X509_sign(cert, issuer_key, EVP_sha256()), "signing");
  return cert;
}

}  // namespace

void TestCa::Deleter::operator()(EVP_PKEY* key) const noexcept { EVP_PKEY_free(key); }
void TestCa::Deleter::operator()(X509* cert) const noexcept { X509_free(cert); }

TestCa::TestCa(std::string common_name) {
  key_.reset(make_key());
  cert_.reset(
      make_certificate(common_name, key_.get(), nullptr, key_.get(), true, "", 3650L * 86400));
  certificate_pem_ = cert_pem(cert_.get());
  key_pem_ = private_key_pem(key_.get());
}

TestCa::~TestCa() = default;
TestCa::TestCa(TestCa&&) noexcept = default;
TestCa& TestCa::operator=(TestCa&&) noexcept = default;

IssuedCertificate TestCa::issue(const LeafSpec& spec) const {
  std::string san;
  for (const auto& dns : spec.dns_names) san += (san.empty() ? "DNS:" : ",DNS:") + dns;
  for (const auto& ip : spec.ip_addresses) san += (san.empty() ? "IP:" : ",IP:") + ip;
  std::unique_ptr<EVP_PKEY, Deleter> key(make_key());
  long not_after =
      spec.expired_days_ago > 0 ? -86400L * spec.expired_days_ago : 86400L * spec.valid_days;
  std::unique_ptr<X509, Deleter> cert(make_certificate(spec.common_name, key.get(), cert_.get(),
                                                       key_.get(), false, san, not_after));
  IssuedCertificate out;
  out.certificate_pem = cert_pem(cert.get());
  out.chain_pem = out.certificate_pem + chain_pem_;
  out.key_pem = private_key_pem(key.get());
  return out;
}

std::string TestCa::sign_request(std::string_view csr_pem, long valid_seconds,
                                 const std::string& fallback_common_name) const {
  BIO* in = check(BIO_new_mem_buf(csr_pem.data(), static_cast<int>(csr_pem.size())), "BIO");
  X509_REQ* req = PEM_read_bio_X509_REQ(in, nullptr, nullptr, nullptr);
  BIO_free(in);
  check(req, "reading the certificate request");
  EVP_PKEY* subject_key = check(X509_REQ_get_pubkey(req), "request public key");
  check(X509_REQ_verify(req, subject_key) == 1 ? 1 : 0, "request signature");
  std::string common_name = fallback_common_name;
  X509_NAME* subject = X509_REQ_get_subject_name(req);
  int index = X509_NAME_get_index_by_NID(subject, NID_commonName, -1);
  if (index >= 0) {
    const ASN1_STRING* value = X509_NAME_ENTRY_get_data(X509_NAME_get_entry(subject, index));
    common_name.assign(reinterpret_cast<const char*>(ASN1_STRING_get0_data(value)),
                       static_cast<size_t>(ASN1_STRING_length(value)));
  }
  std::unique_ptr<X509, Deleter> cert(make_certificate(common_name, subject_key, cert_.get(),
                                                       key_.get(), false, "", valid_seconds));
  STACK_OF(X509_EXTENSION)* extensions = X509_REQ_get_extensions(req);
  for (int i = 0; extensions && i < sk_X509_EXTENSION_num(extensions); ++i) {
    X509_EXTENSION* ext = sk_X509_EXTENSION_value(extensions, i);
    if (OBJ_obj2nid(X509_EXTENSION_get_object(ext)) == NID_subject_alt_name) {
      check(X509_add_ext(cert.get(), ext, -1), "copying the subject alternative name");
    }
  }
  sk_X509_EXTENSION_pop_free(extensions, X509_EXTENSION_free);
  check(X509_sign(cert.get(), key_.get(), EVP_sha256()), "signing");
  EVP_PKEY_free(subject_key);
  X509_REQ_free(req);
  return cert_pem(cert.get()) + chain_pem_ + certificate_pem_;
}

IssuedCertificate TestCa::issue_for(const std::vector<std::string>& names) const {
  LeafSpec spec;
  if (!names.empty()) spec.common_name = names.front();
  for (const auto& name : names) {
    unsigned char addr[16];
    bool is_ip =
        inet_pton(AF_INET, name.c_str(), addr) == 1 || inet_pton(AF_INET6, name.c_str(), addr) == 1;
    (is_ip ? spec.ip_addresses : spec.dns_names).push_back(name);
  }
  return issue(spec);
}

TestCa TestCa::issue_intermediate(std::string common_name) const {
  TestCa mid{Empty{}};
  mid.key_.reset(make_key());
  mid.cert_.reset(make_certificate(common_name, mid.key_.get(), cert_.get(), key_.get(), true, "",
                                   3650L * 86400));
  mid.certificate_pem_ = cert_pem(mid.cert_.get());
  mid.chain_pem_ = mid.certificate_pem_ + chain_pem_;
  mid.key_pem_ = private_key_pem(mid.key_.get());
  return mid;
}

TempDir::TempDir() {
  std::string pattern = (std::filesystem::temp_directory_path() / "kestro-test-XXXXXX").string();
  if (mkdtemp(pattern.data()) == nullptr) {
    throw std::system_error(errno, std::generic_category(), "mkdtemp");
  }
  path_ = pattern;
}

TempDir::~TempDir() {
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

std::filesystem::path TempDir::write(std::string_view name, std::string_view contents) const {
  auto file = path_ / name;
  {
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out.write(contents.data(), static_cast<std::streamsize>(contents.size()));
    if (!out) throw std::runtime_error("cannot write " + file.string());
  }
  ::chmod(file.c_str(), 0600);
  return file;
}

}  // namespace kestro::testing
