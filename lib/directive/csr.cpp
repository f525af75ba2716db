#include "directive/csr.hpp"

#include <openssl/asn1.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <climits>
#include <memory>
#include <string>

namespace kestro::directive {
namespace {

struct FreeBio {
  void operator()(BIO* b) const { BIO_free(b); }
};
struct FreeReq {
  void operator()(X509_REQ* r) const { X509_REQ_free(r); }
};
struct FreeOpenssl {
  void operator()(void* p) const { OPENSSL_free(p); }
};

// The failure of a decoding step: "Parsing requires more data" when the DER input ended early,
// else "Parsing Error: " with OpenSSL's reason. The thread's OpenSSL error queue is left empty.
std::string failure_text() {
  // The earliest queued error is the root cause; the later ones only add nesting context.
  unsigned long root = ERR_get_error();
  ERR_clear_error();
  if (ERR_GET_LIB(root) == ERR_LIB_ASN1 &&
      (ERR_GET_REASON(root) == ASN1_R_TOO_LONG || ERR_GET_REASON(root) == ASN1_R_HEADER_TOO_LONG))
    return "Parsing requires more data";
  const char* reason = root != 0 ? ERR_reason_error_string(root) : nullptr;
  return std::string("Parsing Error: ") + (reason != nullptr ? reason : "unknown error");
}

}  // namespace

Result<std::vector<uint8_t>> parse_pem_csr(std::span<const uint8_t> pem) {
  ERR_clear_error();
  if (pem.size() > INT_MAX) {
    return fail(CsrError::Pem, "Failed to decode PEM-encoded CSR bytes: Parsing Error: too long");
  }
  std::unique_ptr<BIO, FreeBio> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  if (!bio) fatal("out of memory creating a memory BIO");

  char* name = nullptr;
  char* header = nullptr;
  unsigned char* der = nullptr;
  long der_len = 0;
  int ok = PEM_read_bio(bio.get(), &name, &header, &der, &der_len);
  std::unique_ptr<char, FreeOpenssl> name_owner(name), header_owner(header);
  std::unique_ptr<unsigned char, FreeOpenssl> der_owner(der);
  if (ok != 1) {
    return fail(CsrError::Pem, "Failed to decode PEM-encoded CSR bytes: " + failure_text());
  }

  const unsigned char* p = der;
  std::unique_ptr<X509_REQ, FreeReq> req(d2i_X509_REQ(nullptr, &p, der_len));
  if (!req) return fail(CsrError::Der, "Failed to decode CSR: " + failure_text());

  const unsigned char* key = nullptr;
  int key_len = 0;
  X509_PUBKEY* spki = X509_REQ_get_X509_PUBKEY(req.get());
  if (spki == nullptr || X509_PUBKEY_get0_param(nullptr, &key, &key_len, nullptr, spki) != 1) {
    return fail(CsrError::Der, "Failed to decode CSR: " + failure_text());
  }
  ERR_clear_error();
  return std::vector<uint8_t>(key, key + key_len);
}

Result<std::vector<uint8_t>> parse_pem_csr(std::string_view pem) {
  return parse_pem_csr(
      std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(pem.data()), pem.size()));
}

Result<CollectResponseKey> parse_csr_collect_response(CollectResponse response) {
  if (auto* http = std::get_if<types::CollectedHttpData>(&response.kind)) {
    return CollectResponseKey{std::move(*http)};
  }
  auto key = parse_pem_csr(std::get<CsrCollectResponse>(response.kind).value);
  if (!key) {
    return fail(CsrError::Key, "Failed to parse CSR public key subject: " + key.error().message());
  }
  return CollectResponseKey{std::move(*key)};
}

}  // namespace kestro::directive
