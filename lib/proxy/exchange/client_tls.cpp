#include "proxy/exchange/client_tls.hpp"

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <memory>

#include "base/pem_passphrase.hpp"
#include "http/client.hpp"
#include "proxy/exchange/error.hpp"

namespace kestro::proxy {

namespace {

std::string openssl_error_text(std::string_view fallback) {
  unsigned long code = ERR_peek_last_error();
  std::string text;
  if (code != 0) {
    char buf[256];
    ERR_error_string_n(code, buf, sizeof buf);
    text = buf;
  } else {
    text = fallback;
  }
  ERR_clear_error();
  return text;
}

struct BioFree {
  void operator()(BIO* b) const { BIO_free(b); }
};
struct X509Free {
  void operator()(X509* x) const { X509_free(x); }
};
struct KeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};

}  // namespace

Result<ClientTlsConfig> build_client_tls_config(std::string_view chain_pem,
                                                const ClientTlsKeyPair& key_pair) {
  ERR_clear_error();
  std::unique_ptr<BIO, BioFree> bio(
      BIO_new_mem_buf(chain_pem.data(), static_cast<int>(chain_pem.size())));
  std::unique_ptr<X509, X509Free> leaf;
  size_t count = 0;
  for (;;) {
    X509* cert = PEM_read_bio_X509(bio.get(), nullptr, no_pem_passphrase, nullptr);
    if (cert == nullptr) {
      unsigned long code = ERR_peek_last_error();
      // The end of the text is "no start line" after at least one section.
      if (ERR_GET_REASON(code) == PEM_R_NO_START_LINE && count > 0) {
        ERR_clear_error();
        break;
      }
      if (count == 0 && ERR_GET_REASON(code) == PEM_R_NO_START_LINE) {
        ERR_clear_error();
        return fail(ProxyError::TlsConfig, "no certificate found in the certificate chain");
      }
      return fail(ProxyError::InvalidCertificate, openssl_error_text("malformed PEM section"));
    }
    if (count == 0) {
      leaf.reset(cert);
    } else {
      X509_free(cert);
    }
    ++count;
  }
  std::unique_ptr<BIO, BioFree> key_bio(BIO_new_mem_buf(
      key_pair.private_key_pem.data(), static_cast<int>(key_pair.private_key_pem.size())));
  std::unique_ptr<EVP_PKEY, KeyFree> key(
      PEM_read_bio_PrivateKey(key_bio.get(), nullptr, no_pem_passphrase, nullptr));
  if (!key) return fail(ProxyError::TlsConfig, openssl_error_text("unreadable private key"));
  if (X509_check_private_key(leaf.get(), key.get()) != 1) {
    return fail(ProxyError::TlsConfig,
                openssl_error_text("the certificate does not match the private key"));
  }
  ClientTlsConfig config;
  config.certificate.certificate_chain_pem = std::string(chain_pem);
  config.certificate.private_key_pem = key_pair.private_key_pem;
  // The section reader above takes some texts the upstream connection's TLS context refuses (a
  // section that runs into the next): what is handed on must load there too.
  if (!http::client_certificate_loads(config.certificate)) {
    return fail(ProxyError::TlsConfig,
                "the certificate chain and its private key do not load together");
  }
  return config;
}

}  // namespace kestro::proxy
