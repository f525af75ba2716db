#include "controlplane/transport/root_store.hpp"

#include <openssl/bio.h>
#include <openssl/x509.h>

#include "base/cli.hpp"
#include "base/logging.hpp"
#include "controlplane/transport/tls_errors.hpp"
#include "http/pem.hpp"

namespace kestro::controlplane {
namespace {

constexpr log::Target kLog{"kestro_controlplane::connection"};
constexpr size_t kPemReadBuffer = 8192;

}  // namespace

RootStore::~RootStore() {
  for (X509* c : anchors_) X509_free(c);
}

void RootStore::add(X509* certificate) {
  X509_up_ref(certificate);
  anchors_.push_back(certificate);
}

X509_STORE* RootStore::make_x509_store() const {
  X509_STORE* store = X509_STORE_new();
  for (X509* c : anchors_) X509_STORE_add_cert(store, c);
  return store;
}

CertificateSources platform_certificate_sources() {
  return http::certificate_sources(*cli::process_environment());
}

Result<SharedRootStore> build_root_store() {
  return build_root_store(platform_certificate_sources());
}

Result<SharedRootStore> build_root_store(const CertificateSources& sources) {
  return build_root_store(sources, nullptr);
}

Result<SharedRootStore> build_root_store(const CertificateSources& sources,
                                         const std::function<bool(const std::string&)>& keep) {
  const http::LoadedCertificates loaded = http::load_platform_certificates(sources);
  for (const auto& e : loaded.errors)
    kLog.warn("Unable to load certificate from root store: {}", e);
  if (loaded.der.empty()) return fail("Unable to load any certificates from the root store.");

  auto store = std::make_shared<RootStore>();
  for (const auto& der : loaded.der) {
    if (keep && !keep(der)) continue;
    const auto* p = reinterpret_cast<const unsigned char*>(der.data());
    X509* cert = d2i_X509(nullptr, &p, static_cast<long>(der.size()));
    if (!cert || p != reinterpret_cast<const unsigned char*>(der.data()) + der.size()) {
      kLog.warn("Failed to decode certificate from root store: {}",
                cert ? std::string("trailing data after the certificate") : openssl_error_text());
      X509_free(cert);
      continue;
    }
    store->add(cert);
    X509_free(cert);
  }
  return SharedRootStore(std::move(store));
}

Result<SharedRootStore> root_store_with_ca_file(const std::optional<std::string>& path,
                                                SharedRootStore platform) {
  if (!path) return platform;
  platform.reset();
  auto failure = [&](std::string reason) {
    return fail(fmt::format("error reading CA cert file at {}: {}", *path, reason));
  };
  BIO* file = BIO_new_file(path->c_str(), "r");
  if (!file) return failure(openssl_error_text());
  BIO* buffered = BIO_push(BIO_new(BIO_f_buffer()), file);
  BIO_set_read_buffer_size(buffered, kPemReadBuffer);
  X509* cert = nullptr;
  std::string reason = "no certificate found in the file";
  // The first certificate section is the one taken.
  const http::PemEnd end = http::read_pem_certificates(buffered, [&](std::string_view der) {
    const auto* p = reinterpret_cast<const unsigned char*>(der.data());
    cert = d2i_X509(nullptr, &p, static_cast<long>(der.size()));
    if (!cert) reason = openssl_error_text();
    return false;
  });
  if (end == http::PemEnd::Failed) reason = openssl_error_text();
  BIO_free_all(buffered);
  if (!cert) return failure(reason);
  auto store = std::make_shared<RootStore>();
  store->add(cert);
  X509_free(cert);
  store->set_anchors_at_any_certificate();
  return SharedRootStore(std::move(store));
}

}  // namespace kestro::controlplane
