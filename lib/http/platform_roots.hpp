#pragma once
// The platform's trusted root certificates, read as the platform loader does: the PEM file named
// by SSL_CERT_FILE and every file of the directories named by SSL_CERT_DIR (a ":"-separated list,
// as OpenSSL reads it) when either is set, else the Debian bundle
// /etc/ssl/certs/ca-certificates.crt. The one loader behind the HTTP client's platform anchors
// and the control plane's root store (which the proxy's outbound store builds on).
//
//   auto loaded = load_platform_certificates(certificate_sources(*cli::process_environment()));
//   for (const std::string& der : loaded.der) ...;  // loaded.errors: one text per failure

#include <optional>
#include <string>
#include <vector>

#include "base/cli.hpp"

namespace kestro::http {

struct CertificateSources {
  std::optional<std::string> file;
  std::optional<std::string> directory;
};

// SSL_CERT_FILE and SSL_CERT_DIR as `env` holds them; an empty value counts as unset.
CertificateSources certificate_sources(const cli::EnvironmentReading& env);

inline constexpr const char* kDebianCertificateBundle = "/etc/ssl/certs/ca-certificates.crt";

struct LoadedCertificates {
  std::vector<std::string> der;     // each certificate section ("CERTIFICATE", "X509 CERTIFICATE",
                                    // "TRUSTED CERTIFICATE"), in file order; directory files sorted
  std::vector<std::string> errors;  // "<path>: <reason>" for each file that could not be read
};

LoadedCertificates load_platform_certificates(const CertificateSources& sources);

}  // namespace kestro::http
