#pragma once
// The one reader of PEM certificate lists: the platform's root files and a CA file given by the
// user are read through it.
//
//   PemEnd end = read_pem_certificates(bio, [&](std::string_view der) {
//     list.emplace_back(der);
//     return true;  // false: stop after this one
//   });
//   if (end == PemEnd::Failed) reason = openssl_error_text();

#include <functional>
#include <string_view>

#include <openssl/bio.h>

namespace kestro::http {

enum class PemEnd {
  Finished,  // the input ended after its last section (or held none)
  Stopped,   // the callback asked to stop
  Failed,    // a section did not read: OpenSSL's reasons are left queued (`openssl_error_text`)
};

// Reads the PEM sections of `bio` in order and hands each certificate section ("CERTIFICATE",
// "X509 CERTIFICATE", "TRUSTED CERTIFICATE") to `on_certificate` as DER; other sections are
// passed over. The DER bytes are valid during the call only.
PemEnd read_pem_certificates(BIO* bio,
                             const std::function<bool(std::string_view der)>& on_certificate);

}  // namespace kestro::http
