#pragma once
// TLS interception: per-host key pairs and certificates, and the server side of the handshake.
//
// For a host whose directive asks for decryption the proxy makes an ECDSA P-256 key and a
// PKCS#10 request (`generate_key_pair_and_csr`), has the control plane issue the chain
// (`CertChainFetching`), and caches key and chain per host until the chain's earliest notAfter.
// A cached pair is renewed by the first CONNECT after 80 % of its cached life (or `lead` seconds
// before expiry when a lead time is given). Each cache entry carries its own `SSL_CTX`, built
// once when the pair is made, so a handshake with a cached pair builds nothing.
//
// The server context: TLS 1.2 and 1.3 only, no client authentication, the one certificate for
// every server name (SNI is never consulted), no ALPN (clients speak HTTP/1.1), no
// renegotiation.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ssl/context.hpp>
#include <openssl/ssl.h>

#include "base/async_rwlock.hpp"
#include "base/clock.hpp"
#include "base/error.hpp"
#include "credentials/ttl_cache.hpp"
#include "directive/request.hpp"
#include "proxy/exchange/exchange.hpp"

namespace kestro::proxy {

enum class TlsError {
  KeyGeneration = 1,  // key, request or name conversion
  ChainParse,         // the control plane's answer is not PEM, or a certificate is not X.509
  NoExpiry,           // an empty chain
  InvalidInput,       // the TLS library refused the chain or the key
  Handshake,          // the client's handshake failed
  Fetch,              // the certificate call failed
};
constexpr std::string_view error_domain(TlsError) { return "proxy.tls"; }

// The key material of one intercepted host. The private key is a secret: it has no text form.
struct TlsDecryptionKeyPair {
  std::vector<std::string> certificate_chain;  // DER, the host's certificate first
  std::string private_key;                     // PKCS#8 DER
};

struct KeyAndCsr {
  std::string csr_pem;      // "CERTIFICATE REQUEST"
  std::string private_key;  // PKCS#8 DER
};

// A fresh P-256 key and a request for `host`: SAN IP for an address literal (an IPv6 literal
// may come with its brackets), else SAN DNS (ASCII only); CN = host when at most 64 characters,
// else an empty subject; the SAN as the only requested extension; signed ecdsa-with-SHA256.
Result<KeyAndCsr> generate_key_pair_and_csr(std::string_view host);

// Every "CERTIFICATE" block of a PEM text, as DER, in order; other labels are skipped. A broken
// block is an error; a text without blocks is an empty chain.
Result<std::vector<std::string>> parse_certificate_chain_pem(std::string_view text);

// The earliest notAfter of the chain; nothing for an empty chain; an error for a certificate
// that does not parse.
Result<std::optional<SystemTime>> certificate_chain_expiry(const std::vector<std::string>& chain);

// Whether an entry stored at `inserted` and expiring at `expiry` is due for renewal at `now`.
// Without a lead time: due when inserted + 0.8 x (expiry - inserted), computed in 32-bit
// floating point seconds, is strictly before now. With one: due at or after expiry - lead.
bool needs_renewal(SystemTime inserted, SystemTime expiry, SystemTime now,
                   std::optional<uint64_t> renewal_lead_secs);

// A server context for the key pair (see the file comment). Fails with InvalidInput when the
// library refuses the chain or the key (an empty chain, a key that does not match).
class ServerTlsContext {
 public:
  static Result<std::shared_ptr<const ServerTlsContext>> build(const TlsDecryptionKeyPair& pair);
  // Takes ownership of a configured context.
  static std::shared_ptr<const ServerTlsContext> adopt(SSL_CTX* ctx) {
    return std::shared_ptr<const ServerTlsContext>(new ServerTlsContext(ctx));
  }
  ~ServerTlsContext();
  ServerTlsContext(const ServerTlsContext&) = delete;
  ServerTlsContext& operator=(const ServerTlsContext&) = delete;
  SSL_CTX* native() const noexcept { return context_->native_handle(); }
  boost::asio::ssl::context& context() const noexcept { return *context_; }

 private:
  explicit ServerTlsContext(SSL_CTX* ctx)
      : context_(std::make_unique<boost::asio::ssl::context>(ctx)) {}
  std::unique_ptr<boost::asio::ssl::context> context_;
};

// A key pair as connections use it: the material and the context built from it. Immutable and
// shared; a cache hit hands out another reference.
struct InterceptionCredentials {
  TlsDecryptionKeyPair key_pair;
  // Absent when the library refused the pair; the handshake then fails with that error.
  std::shared_ptr<const ServerTlsContext> context;
  std::optional<Error> context_error;
  // The chain's earliest notAfter, computed when the pair was made (absent: compute on caching).
  std::optional<Result<std::optional<SystemTime>>> expiry;
};
using SharedInterceptionCredentials = std::shared_ptr<const InterceptionCredentials>;

// Turns a certificate signing request into a certificate chain.
class CertChainFetching {
 public:
  virtual ~CertChainFetching() = default;
  virtual boost::asio::awaitable<Result<std::vector<std::string>>> fetch_cert_chain_from_backend(
      std::optional<TimestampedPid> process, std::string csr_pem,
      const directive::DirectiveRequest& request) = 0;
};

// The per-host cache of interception credentials: the TTL hash map of the credential caches
// behind its read-write lock; expiry = earliest notAfter of the chain, insertion instant = when
// stored; an entry whose expiry is reached is no longer found. No lock is held across a
// control-plane call, a key generation or a handshake.
using TlsKeyPairMap = credentials::TtlHashMap<std::string, SharedInterceptionCredentials>;
using TlsKeyPairCache = RwLocked<TlsKeyPairMap>;
using SharedTlsKeyPairCache = std::shared_ptr<TlsKeyPairCache>;

inline constexpr Duration kKeyPairPurgePeriod = Duration::from_secs(86400);

// A new cache on `clocks`, without a purge task (tests, benchmarks).
SharedTlsKeyPairCache make_tls_key_pair_cache(std::shared_ptr<const Clocks> clocks);
// The process-wide cache: created on first use on the system clocks; its daily purge
// (`credentials::purge_periodically`) is its user's: the proxy daemon runs it.
SharedTlsKeyPairCache tls_decryption_key_cache();

// Looks the host up, renews a due pair, or makes a new one; see the file comment. A pair that
// cannot be cached is still returned.
boost::asio::awaitable<Result<SharedInterceptionCredentials>> get_or_create_key_pair(
    TlsKeyPairCache& cache, const std::string& host, const directive::DirectiveRequest& request,
    std::optional<TimestampedPid> process, CertChainFetching& fetcher,
    std::optional<uint64_t> renewal_lead_secs);

// Key, request, fetch, and the context built from the pair.
boost::asio::awaitable<Result<SharedInterceptionCredentials>> create_key_pair(
    const std::string& host, const directive::DirectiveRequest& request,
    std::optional<TimestampedPid> process, CertChainFetching& fetcher);

// Stores the pair until its chain's earliest expiry: "No valid expiration time found for key
// pair or certificate chain." for an empty chain, the parser's error for a broken certificate.
boost::asio::awaitable<Status> cache_key_pair(TlsKeyPairCache& cache, const std::string& host,
                                              SharedInterceptionCredentials credentials);

}  // namespace kestro::proxy
