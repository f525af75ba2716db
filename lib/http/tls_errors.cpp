#include "http/tls_errors.hpp"

#include <openssl/err.h>

namespace kestro::http {

std::string openssl_error_text() {
  std::string out;
  while (unsigned long e = ERR_get_error()) {
    const char* reason = ERR_reason_error_string(e);
    if (!out.empty()) out += "; ";
    if (reason) {
      out += reason;
    } else {
      char buf[256];
      ERR_error_string_n(e, buf, sizeof buf);
      out += buf;
    }
  }
  return out.empty() ? std::string("unknown TLS error") : out;
}

}  // namespace kestro::http
