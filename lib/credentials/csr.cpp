#include "credentials/csr.hpp"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include "base/logging.hpp"
#include "base/pem_passphrase.hpp"
#include "credentials/resolvable.hpp"

namespace kestro::credentials {

namespace {

constexpr log::Target kLog{"kestro_credential_resolver::collect_requests::csr"};
// The request generator's default subject.
constexpr const char* kCommonName = "kestro agent proxy";

std::string openssl_reason() {
  unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return "unknown OpenSSL error";
  char buf[256];
  ERR_error_string_n(code, buf, sizeof buf);
  return buf;
}

struct Free {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
  void operator()(X509_REQ* p) const { X509_REQ_free(p); }
  void operator()(BIO* p) const { BIO_free(p); }
};

Result<std::string> make_csr_pem(EVP_PKEY* key) {
  std::unique_ptr<X509_REQ, Free> req(X509_REQ_new());
  if (!req || !X509_REQ_set_version(req.get(), 0))
    return fail(CredentialsError::Csr, openssl_reason());
  X509_NAME* name = X509_REQ_get_subject_name(req.get());
  if (!X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8,
                                  reinterpret_cast<const unsigned char*>(kCommonName), -1, -1, 0) ||
      !X509_REQ_set_pubkey(req.get(), key) || X509_REQ_sign(req.get(), key, EVP_sha256()) <= 0) {
    return fail(CredentialsError::Csr, openssl_reason());
  }
  std::unique_ptr<BIO, Free> out(BIO_new(BIO_s_mem()));
  if (!out || !PEM_write_bio_X509_REQ(out.get(), req.get())) {
    std::string reason = openssl_reason();
    kLog.warn("Failed to produce PEM-encoded CSR: {}", reason);
    return fail(CredentialsError::Csr, reason);
  }
  char* data = nullptr;
  long len = BIO_get_mem_data(out.get(), &data);
  return std::string(data, static_cast<size_t>(len));
}

}  // namespace

Result<std::vector<directive::CsrCollectResponse>> resolve_csr_collect_requests(
    const std::vector<directive::CollectRequest>& requests,
    const std::shared_ptr<const ClientTlsKeyPair>& key_pair) {
  size_t csr_requests = 0;
  for (const auto& r : requests) {
    if (std::holds_alternative<directive::CsrCollectRequest>(r.kind)) ++csr_requests;
  }
  if (!key_pair) {
    if (csr_requests > 0) {
      return fail(CredentialsError::Csr,
                  "Client TLS key pair is not initialized. Cannot generate a CSR collect response");
    }
    return std::vector<directive::CsrCollectResponse>{};
  }
  if (csr_requests == 0) {
    kLog.debug("No CSR collect requests to resolve.");
    return std::vector<directive::CsrCollectResponse>{};
  }
  auto failed = [](const std::string& reason) {
    return fail(CredentialsError::Csr, "CSR collect requests resolver failed: " + reason);
  };
  std::unique_ptr<BIO, Free> in(BIO_new_mem_buf(
      key_pair->private_key_pem.data(), static_cast<int>(key_pair->private_key_pem.size())));
  std::unique_ptr<EVP_PKEY, Free> key(
      in ? PEM_read_bio_PrivateKey(in.get(), nullptr, no_pem_passphrase, nullptr) : nullptr);
  if (!key) return failed(openssl_reason());
  std::vector<directive::CsrCollectResponse> responses;
  responses.reserve(csr_requests);
  for (size_t i = 0; i < csr_requests; ++i) {
    auto pem = make_csr_pem(key.get());
    if (!pem) return failed(pem.error().message());
    responses.push_back({std::move(*pem)});
  }
  return responses;
}

}  // namespace kestro::credentials
