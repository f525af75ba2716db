#include "http/platform_roots.hpp"

#include <openssl/bio.h>

#include <algorithm>
#include <filesystem>
#include <string_view>

#include <fmt/format.h>

#include "http/pem.hpp"
#include "http/tls_errors.hpp"

namespace kestro::http {
namespace {

// Every certificate section of one PEM file, as DER.
void load_pem_file(const std::string& path, LoadedCertificates& out) {
  BIO* bio = BIO_new_file(path.c_str(), "r");
  if (!bio) {
    out.errors.push_back(fmt::format("{}: {}", path, openssl_error_text()));
    return;
  }
  const PemEnd end = read_pem_certificates(bio, [&out](std::string_view der) {
    out.der.emplace_back(der);
    return true;
  });
  if (end == PemEnd::Failed)
    out.errors.push_back(fmt::format("{}: {}", path, openssl_error_text()));
  BIO_free(bio);
}

void load_directory(const std::string& directory, LoadedCertificates& out) {
  std::error_code ec;
  std::vector<std::string> files;
  for (const auto& entry : std::filesystem::directory_iterator(directory, ec)) {
    std::error_code type_ec;
    if (entry.is_regular_file(type_ec)) files.push_back(entry.path().string());
  }
  if (ec) out.errors.push_back(fmt::format("{}: {}", directory, ec.message()));
  std::sort(files.begin(), files.end());
  for (const auto& f : files) load_pem_file(f, out);
}

}  // namespace

CertificateSources certificate_sources(const cli::EnvironmentReading& env) {
  CertificateSources s;
  if (auto f = env.read("SSL_CERT_FILE"); f && !f->empty()) s.file = std::move(f);
  if (auto d = env.read("SSL_CERT_DIR"); d && !d->empty()) s.directory = std::move(d);
  return s;
}

LoadedCertificates load_platform_certificates(const CertificateSources& sources) {
  LoadedCertificates loaded;
  if (!sources.file && !sources.directory) load_pem_file(kDebianCertificateBundle, loaded);
  if (sources.file) load_pem_file(*sources.file, loaded);
  if (sources.directory) {
    for (std::string_view rest = *sources.directory; !rest.empty();) {
      const size_t colon = rest.find(':');
      if (colon != 0) load_directory(std::string(rest.substr(0, colon)), loaded);
      rest = colon == std::string_view::npos ? std::string_view() : rest.substr(colon + 1);
    }
  }
  return loaded;
}

}  // namespace kestro::http
