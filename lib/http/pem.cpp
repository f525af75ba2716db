#include "http/pem.hpp"

#include <openssl/err.h>
#include <openssl/pem.h>

#include <cstring>

namespace kestro::http {

PemEnd read_pem_certificates(BIO* bio,
                             const std::function<bool(std::string_view der)>& on_certificate) {
  for (;;) {
    char* name = nullptr;
    char* header = nullptr;
    unsigned char* data = nullptr;
    long len = 0;
    if (PEM_read_bio(bio, &name, &header, &data, &len) != 1) {
      // No further "-----BEGIN" line is the end of the input, not a failure.
      if (ERR_GET_REASON(ERR_peek_last_error()) != PEM_R_NO_START_LINE) return PemEnd::Failed;
      ERR_clear_error();
      return PemEnd::Finished;
    }
    const bool certificate = std::strcmp(name, PEM_STRING_X509) == 0 ||
                             std::strcmp(name, PEM_STRING_X509_OLD) == 0 ||
                             std::strcmp(name, PEM_STRING_X509_TRUSTED) == 0;
    const bool go_on =
        !certificate || on_certificate(std::string_view(reinterpret_cast<const char*>(data),
                                                        static_cast<size_t>(len)));
    OPENSSL_free(name);
    OPENSSL_free(header);
    OPENSSL_free(data);
    if (!go_on) return PemEnd::Stopped;
  }
}

}  // namespace kestro::http
