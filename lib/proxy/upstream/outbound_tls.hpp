#pragma once
// The trust of the proxy's own outbound TLS connections, and the TLS parameters the proxy's
// client and interception server share.
//
// `OutboundRootStore` holds an immutable snapshot: the platform's roots (SSL_CERT_FILE /
// SSL_CERT_DIR when set, else the Debian bundle, read by the control plane's root loader) minus
// every tenant CA certificate, since those issue the proxy's own interception certificates.
// Readers copy the snapshot pointer under a lock held only for that copy; the updater swaps in a
// new one. Each snapshot
// builds its client `SSL_CTX` once, on first use, so no request builds a store or a context.
// The proxy daemon loads once at its start, then reloads 30 s after each load has finished.

#include <atomic>
#include <cstdint>
#include <functional>
#include <vector>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ssl/context.hpp>
#include <openssl/ssl.h>

#include "proxy/exchange/client_tls.hpp"
#include "base/clock.hpp"
#include "base/error.hpp"
#include "controlplane/transport/root_store.hpp"

namespace kestro::proxy {

// The suites and groups of both sides: three TLS 1.3 suites, six ECDHE TLS 1.2 suites, and the
// key-exchange groups.
inline constexpr const char* kTls13CipherSuites =
    "TLS_AES_256_GCM_SHA384:TLS_AES_128_GCM_SHA256:TLS_CHACHA20_POLY1305_SHA256";
inline constexpr const char* kTls12CipherList =
    "ECDHE-ECDSA-AES256-GCM-SHA384:ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-ECDSA-CHACHA20-POLY1305:"
    "ECDHE-RSA-AES256-GCM-SHA384:ECDHE-RSA-AES128-GCM-SHA256:ECDHE-RSA-CHACHA20-POLY1305";
inline constexpr const char* kKeyExchangeGroups = "X25519:P-256:P-384";

inline constexpr uint64_t kRootStoreReloadSecs = 30;

// Whether the first common name of the certificate's subject or issuer contains a match of
// "Kestro Tenant ([a-z0-9]+) (Root|Issuing|Intermediate) CA" (not anchored, case counts). A
// certificate that does not parse is not a tenant CA certificate.
bool is_tenant_ca_certificate(std::string_view der);
// The same test on one common-name text.
bool matches_tenant_ca_pattern(std::string_view common_name);

enum class OutboundTlsError { LoadFailed = 1 };
constexpr std::string_view error_domain(OutboundTlsError) { return "proxy.outbound_tls"; }

// The platform roots minus tenant CA certificates, in the order read: each source that cannot be
// read is logged, each certificate that cannot be added is logged (as a byte-string literal) and
// left out. "Failed to load native certificates" when not a single certificate was read.
Result<controlplane::SharedRootStore> load_native_root_certificates(
    const controlplane::CertificateSources& sources);
Result<controlplane::SharedRootStore> load_native_root_certificates();

// A client TLS configuration: TLS 1.2 and 1.3, the shared suites, server certificates verified
// against `roots` (the caller sets the expected name per connection), no client certificate,
// no ALPN (the caller adds its own).
std::shared_ptr<boost::asio::ssl::context> build_client_tls_config(const X509_STORE* roots);

// One loaded store: the anchors as an X509_STORE and the client context built on it.
class RootSnapshot {
 public:
  explicit RootSnapshot(controlplane::SharedRootStore roots);
  ~RootSnapshot();
  RootSnapshot(const RootSnapshot&) = delete;
  RootSnapshot& operator=(const RootSnapshot&) = delete;

  size_t size() const noexcept { return roots_ ? roots_->size() : 0; }
  const X509_STORE* store() const noexcept { return store_; }
  // Built on first use, then shared by every connection of this snapshot.
  std::shared_ptr<boost::asio::ssl::context> client_context() const;

 private:
  controlplane::SharedRootStore roots_;
  X509_STORE* store_;
  mutable std::once_flag once_;
  mutable std::shared_ptr<boost::asio::ssl::context> client_;
};
using SharedRootSnapshot = std::shared_ptr<const RootSnapshot>;

class OutboundRootStore {
 public:
  OutboundRootStore();
  // Empty until the first update.
  SharedRootSnapshot current() const {
    std::lock_guard lock(mutex_);
    return snapshot_;
  }
  void replace(SharedRootSnapshot snapshot) {
    std::lock_guard lock(mutex_);
    snapshot_.swap(snapshot);
  }

 private:
  // A pointer copy or swap under a lock held for nothing else.
  mutable std::mutex mutex_;
  SharedRootSnapshot snapshot_;
};

// The process-wide store.
OutboundRootStore& outbound_root_store();

// One reload on the blocking pool, then the swap. "Load native root certs task panicked" when
// the loader throws; the loader's own error otherwise. The old snapshot stays on failure.
boost::asio::awaitable<Status> update_root_certificates(OutboundRootStore& store,
                                                        controlplane::CertificateSources sources);

// The process-wide client TLS key pair (`ClientTlsKeyPair` of client_tls.hpp) that CSR collect
// requests and the client-TLS filter would use. Nothing stores one in this program, so the slot
// stays empty.
class ClientTlsKeyPairSlot {
 public:
  std::shared_ptr<const ClientTlsKeyPair> get() const {
    std::lock_guard lock(mutex_);
    return pair_;
  }
  void set(std::shared_ptr<const ClientTlsKeyPair> pair) {
    std::lock_guard lock(mutex_);
    pair_.swap(pair);
  }

 private:
  mutable std::mutex mutex_;
  std::shared_ptr<const ClientTlsKeyPair> pair_;
};
ClientTlsKeyPairSlot& client_tls_key_pair();

// A Rust-style byte-string literal of `bytes` (b"...", printable ASCII as is, \t \r \n \\ \"
// \' escaped, every other byte \xNN), as certificates are written in trace lines.
std::string byte_string_literal(std::string_view bytes);

}  // namespace kestro::proxy
