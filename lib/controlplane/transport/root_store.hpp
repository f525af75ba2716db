#pragma once
// Trust anchors of the control-plane channel.
//
// `build_root_store` loads the platform's roots with the HTTP library's platform loader
// (http/platform_roots.hpp): the PEM file named by SSL_CERT_FILE and every PEM file of the
// directories named by SSL_CERT_DIR when either is set, else the Debian bundle
// /etc/ssl/certs/ca-certificates.crt. `root_store_with_ca_file` replaces that store by the first
// certificate of a configured PEM file. A store is immutable and shared; each TLS context copies
// its anchors into an X509_STORE of its own.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <openssl/x509.h>

#include "base/error.hpp"
#include "http/platform_roots.hpp"

namespace kestro::controlplane {

class RootStore {
 public:
  RootStore() = default;
  ~RootStore();
  RootStore(const RootStore&) = delete;
  RootStore& operator=(const RootStore&) = delete;

  // Takes a reference of its own.
  void add(X509* certificate);
  size_t size() const noexcept { return anchors_.size(); }
  // A new X509_STORE holding every anchor (the caller owns it).
  X509_STORE* make_x509_store() const;
  // True for the store of a configured CA file: its certificate is the channel's one trust
  // anchor even when it is not self-signed (an intermediate). A platform store anchors chains
  // at its self-signed roots only.
  bool anchors_at_any_certificate() const noexcept { return any_certificate_anchors_; }
  void set_anchors_at_any_certificate() noexcept { any_certificate_anchors_ = true; }

 private:
  std::vector<X509*> anchors_;
  bool any_certificate_anchors_ = false;
};

using SharedRootStore = std::shared_ptr<const RootStore>;

// Where the platform loader reads from; `platform_certificate_sources` reads SSL_CERT_FILE and
// SSL_CERT_DIR from the process environment.
using http::CertificateSources;
CertificateSources platform_certificate_sources();

using http::kDebianCertificateBundle;

// Fails with "Unable to load any certificates from the root store." when the loader finds no
// certificate; per-certificate failures are logged as warnings and skipped.
Result<SharedRootStore> build_root_store(const CertificateSources& sources);
Result<SharedRootStore> build_root_store();
// The same, leaving out every certificate (DER) for which `keep` answers false.
Result<SharedRootStore> build_root_store(const CertificateSources& sources,
                                         const std::function<bool(const std::string&)>& keep);

// The platform store unchanged when `path` is absent; otherwise a new store with the first
// certificate of the PEM file at `path` ("error reading CA cert file at {}: {}").
Result<SharedRootStore> root_store_with_ca_file(const std::optional<std::string>& path,
                                                SharedRootStore platform);

}  // namespace kestro::controlplane
