#include "proxy/tunnel/tls_decryption.hpp"

#include <algorithm>
#include <cstring>
#include <mutex>

#include <boost/asio/ip/address.hpp>
#include <fmt/format.h>
#include <openssl/bio.h>
#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include "base/logging.hpp"
#include "proxy/upstream/outbound_tls.hpp"

namespace kestro::proxy {

namespace {

constexpr log::Target kLog{"kestro_proxy::tls_decryption"};

std::string ssl_error_text() {
  std::string out;
  while (unsigned long e = ERR_get_error()) {
    char buf[256];
    ERR_error_string_n(e, buf, sizeof buf);
    if (!out.empty()) out.append("; ");
    out.append(buf);
  }
  return out.empty() ? std::string("unknown TLS library error") : out;
}

std::unexpected<Error> tls_fail(TlsError code, std::string_view what) {
  return std::unexpected(Error(code, fmt::format("{}: {}", what, ssl_error_text())));
}

struct Free {
  void operator()(EVP_PKEY* p) const noexcept { EVP_PKEY_free(p); }
  void operator()(X509_REQ* p) const noexcept { X509_REQ_free(p); }
  void operator()(X509* p) const noexcept { X509_free(p); }
  void operator()(BIO* p) const noexcept { BIO_free(p); }
  void operator()(GENERAL_NAMES* p) const noexcept { GENERAL_NAMES_free(p); }
  void operator()(X509_EXTENSION* p) const noexcept { X509_EXTENSION_free(p); }
  void operator()(STACK_OF(X509_EXTENSION) * p) const noexcept {
    sk_X509_EXTENSION_pop_free(p, X509_EXTENSION_free);
  }
  void operator()(ASN1_OCTET_STRING* p) const noexcept { ASN1_OCTET_STRING_free(p); }
  void operator()(SSL_CTX* p) const noexcept { SSL_CTX_free(p); }
};
template <class T>
using Owned = std::unique_ptr<T, Free>;

std::optional<boost::asio::ip::address> ip_literal(std::string_view host) {
  if (host.size() > 2 && host.front() == '[' && host.back() == ']')
    host = host.substr(1, host.size() - 2);
  boost::system::error_code ec;
  auto address = boost::asio::ip::make_address(std::string(host), ec);
  if (ec) return std::nullopt;
  return address;
}

std::optional<X509*> parse_der_certificate(const std::string& der) {
  const auto* p = reinterpret_cast<const unsigned char*>(der.data());
  X509* cert = d2i_X509(nullptr, &p, static_cast<long>(der.size()));
  if (!cert) return std::nullopt;
  return cert;
}

}  // namespace

namespace {
Result<KeyAndCsr> generate(std::string_view host, Owned<EVP_PKEY>* keep);
}  // namespace

Result<KeyAndCsr> generate_key_pair_and_csr(std::string_view host) {
  return generate(host, nullptr);
}

namespace {

Result<KeyAndCsr> generate(std::string_view host, Owned<EVP_PKEY>* keep) {
  // Subject alternative name first: a host that cannot be named fails before any key is made.
  Owned<GENERAL_NAMES> names(GENERAL_NAMES_new());
  GENERAL_NAME* name = GENERAL_NAME_new();
  if (!names || !name)
    return tls_fail(TlsError::KeyGeneration, "allocating the subject alternative name");
  sk_GENERAL_NAME_push(names.get(), name);
  if (auto ip = ip_literal(host)) {
    ASN1_OCTET_STRING* octets = ASN1_OCTET_STRING_new();
    if (ip->is_v4()) {
      auto bytes = ip->to_v4().to_bytes();
      ASN1_OCTET_STRING_set(octets, bytes.data(), static_cast<int>(bytes.size()));
    } else {
      auto bytes = ip->to_v6().to_bytes();
      ASN1_OCTET_STRING_set(octets, bytes.data(), static_cast<int>(bytes.size()));
    }
    GENERAL_NAME_set0_value(name, GEN_IPADD, octets);
  } else {
    if (host.empty() || std::any_of(host.begin(), host.end(),
                                    [](char c) { return static_cast<unsigned char>(c) > 0x7f; })) {
      return std::unexpected(
          Error(TlsError::KeyGeneration,
                fmt::format("the host '{}' is not an IA5 (ASCII) string", host)));
    }
    ASN1_IA5STRING* dns = ASN1_IA5STRING_new();
    ASN1_STRING_set(dns, host.data(), static_cast<int>(host.size()));
    GENERAL_NAME_set0_value(name, GEN_DNS, dns);
  }

  Owned<EVP_PKEY> key(EVP_EC_gen("P-256"));
  if (!key) return tls_fail(TlsError::KeyGeneration, "generating the P-256 key");

  Owned<X509_REQ> req(X509_REQ_new());
  if (!req || X509_REQ_set_version(req.get(), 0) != 1) {
    return tls_fail(TlsError::KeyGeneration, "creating the certificate request");
  }
  if (host.size() <= 64) {
    X509_NAME* subject = X509_REQ_get_subject_name(req.get());
    if (X509_NAME_add_entry_by_NID(subject, NID_commonName, MBSTRING_UTF8,
                                   reinterpret_cast<const unsigned char*>(host.data()),
                                   static_cast<int>(host.size()), -1, 0) != 1) {
      return tls_fail(TlsError::KeyGeneration, "setting the common name");
    }
  }
  if (X509_REQ_set_pubkey(req.get(), key.get()) != 1) {
    return tls_fail(TlsError::KeyGeneration, "setting the public key");
  }
  Owned<STACK_OF(X509_EXTENSION)> extensions(sk_X509_EXTENSION_new_null());
  X509_EXTENSION* san = X509V3_EXT_i2d(NID_subject_alt_name, 0, names.get());
  if (!extensions || !san)
    return tls_fail(TlsError::KeyGeneration, "encoding the subject alternative name");
  sk_X509_EXTENSION_push(extensions.get(), san);
  if (X509_REQ_add_extensions(req.get(), extensions.get()) != 1) {
    return tls_fail(TlsError::KeyGeneration, "adding the extension request");
  }
  if (X509_REQ_sign(req.get(), key.get(), EVP_sha256()) <= 0) {
    return tls_fail(TlsError::KeyGeneration, "signing the certificate request");
  }

  Owned<BIO> pem(BIO_new(BIO_s_mem()));
  if (!pem || PEM_write_bio_X509_REQ(pem.get(), req.get()) != 1) {
    return tls_fail(TlsError::KeyGeneration, "writing the certificate request");
  }
  char* data = nullptr;
  long len = BIO_get_mem_data(pem.get(), &data);
  KeyAndCsr out;
  out.csr_pem.assign(data, static_cast<size_t>(len));

  unsigned char* der = nullptr;
  PKCS8_PRIV_KEY_INFO* p8 = EVP_PKEY2PKCS8(key.get());
  int der_len = p8 ? i2d_PKCS8_PRIV_KEY_INFO(p8, &der) : -1;
  PKCS8_PRIV_KEY_INFO_free(p8);
  if (der_len <= 0) return tls_fail(TlsError::KeyGeneration, "serialising the private key");
  out.private_key.assign(reinterpret_cast<const char*>(der), static_cast<size_t>(der_len));
  OPENSSL_clear_free(der, static_cast<size_t>(der_len));
  if (keep) *keep = std::move(key);
  return out;
}

// Every certificate of the chain parsed once (each parse decodes a public key, which is costly).
Result<std::vector<Owned<X509>>> parse_chain(const std::vector<std::string>& chain) {
  std::vector<Owned<X509>> out;
  out.reserve(chain.size());
  for (const auto& der : chain) {
    auto parsed = parse_der_certificate(der);
    if (!parsed) return tls_fail(TlsError::ChainParse, "a certificate of the chain is not X.509");
    out.emplace_back(*parsed);
  }
  return out;
}

Result<std::optional<SystemTime>> earliest_not_after(const std::vector<Owned<X509>>& certs) {
  std::optional<SystemTime> earliest;
  for (const auto& cert : certs) {
    struct tm tm {};
    if (ASN1_TIME_to_tm(X509_get0_notAfter(cert.get()), &tm) != 1) {
      return tls_fail(TlsError::ChainParse, "reading notAfter");
    }
    auto t = std::chrono::system_clock::from_time_t(timegm(&tm));
    if (!earliest || t < *earliest) earliest = t;
  }
  return earliest;
}

Result<std::shared_ptr<const ServerTlsContext>> build_context(const std::vector<Owned<X509>>& certs,
                                                              EVP_PKEY* key);

}  // namespace

Result<std::vector<std::string>> parse_certificate_chain_pem(std::string_view text) {
  std::vector<std::string> chain;
  Owned<BIO> bio(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())));
  if (!bio) return tls_fail(TlsError::ChainParse, "reading the certificate chain");
  for (;;) {
    char* name = nullptr;
    char* header = nullptr;
    unsigned char* data = nullptr;
    long len = 0;
    if (PEM_read_bio(bio.get(), &name, &header, &data, &len) != 1) {
      unsigned long e = ERR_peek_last_error();
      if (ERR_GET_LIB(e) == ERR_LIB_PEM && ERR_GET_REASON(e) == PEM_R_NO_START_LINE) {
        ERR_clear_error();
        break;
      }
      return tls_fail(TlsError::ChainParse, "invalid PEM in the certificate chain");
    }
    // Exactly "CERTIFICATE": the older labels are not certificates of this answer.
    if (std::strcmp(name, PEM_STRING_X509) == 0) {
      chain.emplace_back(reinterpret_cast<const char*>(data), static_cast<size_t>(len));
    }
    OPENSSL_free(name);
    OPENSSL_free(header);
    OPENSSL_free(data);
  }
  return chain;
}

Result<std::optional<SystemTime>> certificate_chain_expiry(const std::vector<std::string>& chain) {
  auto certs = parse_chain(chain);
  if (!certs) return pass_error(certs);
  return earliest_not_after(*certs);
}

bool needs_renewal(SystemTime inserted, SystemTime expiry, SystemTime now,
                   std::optional<uint64_t> renewal_lead_secs) {
  if (renewal_lead_secs) {
    auto lead = std::chrono::seconds(
        static_cast<int64_t>(std::min<uint64_t>(*renewal_lead_secs, INT64_MAX / 2000000000)));
    return now >= expiry - lead;
  }
  auto life = expiry > inserted ? expiry - inserted : SystemTime::duration::zero();
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(life).count();
  // Whole seconds plus the nanoseconds, in 32-bit floating point, as the renewal rule says.
  float secs = static_cast<float>(ns / 1000000000) + static_cast<float>(ns % 1000000000) / 1e9f;
  float due = secs * 0.8f;
  auto due_duration = std::chrono::duration_cast<SystemTime::duration>(
      std::chrono::duration<double>(static_cast<double>(due)));
  return inserted + due_duration < now;
}

ServerTlsContext::~ServerTlsContext() = default;

Result<std::shared_ptr<const ServerTlsContext>> ServerTlsContext::build(
    const TlsDecryptionKeyPair& pair) {
  if (pair.certificate_chain.empty()) {
    return std::unexpected(
        Error(TlsError::InvalidInput, "invalid certificate chain: the chain is empty"));
  }
  auto certs = parse_chain(pair.certificate_chain);
  if (!certs) return std::unexpected(Error(TlsError::InvalidInput, certs.error().message()));
  // PKCS#8 read directly: the generic decoder tries every format in turn and costs far more.
  const auto* p = reinterpret_cast<const unsigned char*>(pair.private_key.data());
  PKCS8_PRIV_KEY_INFO* p8 =
      d2i_PKCS8_PRIV_KEY_INFO(nullptr, &p, static_cast<long>(pair.private_key.size()));
  Owned<EVP_PKEY> key(p8 ? EVP_PKCS82PKEY(p8) : nullptr);
  PKCS8_PRIV_KEY_INFO_free(p8);
  if (!key) return tls_fail(TlsError::InvalidInput, "invalid private key");
  return build_context(*certs, key.get());
}

namespace {

Result<std::shared_ptr<const ServerTlsContext>> build_context(const std::vector<Owned<X509>>& certs,
                                                              EVP_PKEY* key) {
  if (certs.empty()) {
    return std::unexpected(
        Error(TlsError::InvalidInput, "invalid certificate chain: the chain is empty"));
  }
  Owned<SSL_CTX> ctx(SSL_CTX_new(TLS_server_method()));
  if (!ctx) return tls_fail(TlsError::InvalidInput, "creating the server context");
  SSL_CTX_set_min_proto_version(ctx.get(), TLS1_2_VERSION);
  SSL_CTX_set_max_proto_version(ctx.get(), TLS1_3_VERSION);
  SSL_CTX_set_options(
      ctx.get(), SSL_OP_NO_RENEGOTIATION | SSL_OP_CIPHER_SERVER_PREFERENCE | SSL_OP_NO_COMPRESSION);
  if (SSL_CTX_set_ciphersuites(ctx.get(), kTls13CipherSuites) != 1 ||
      SSL_CTX_set_cipher_list(ctx.get(), kTls12CipherList) != 1 ||
      SSL_CTX_set1_groups_list(ctx.get(), kKeyExchangeGroups) != 1) {
    return tls_fail(TlsError::InvalidInput, "configuring the cipher suites");
  }
  SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_NONE, nullptr);
  // One session cache per host context keeps resumption cheap for the tool's repeat connections.
  SSL_CTX_set_session_cache_mode(ctx.get(), SSL_SESS_CACHE_SERVER);
  for (size_t i = 0; i < certs.size(); ++i) {
    int ok = i == 0 ? SSL_CTX_use_certificate(ctx.get(), certs[i].get())
                    : SSL_CTX_add1_chain_cert(ctx.get(), certs[i].get());
    if (ok != 1) return tls_fail(TlsError::InvalidInput, "invalid certificate in the chain");
  }
  // The key must match the leaf (checked by OpenSSL when it is set).
  if (SSL_CTX_use_PrivateKey(ctx.get(), key) != 1)
    return tls_fail(TlsError::InvalidInput, "invalid private key");
  return ServerTlsContext::adopt(ctx.release());
}

}  // namespace

// --- cache ---------------------------------------------------------------------------------------

SharedTlsKeyPairCache make_tls_key_pair_cache(std::shared_ptr<const Clocks> clocks) {
  return std::make_shared<TlsKeyPairCache>(std::make_unique<TlsKeyPairMap>(std::move(clocks)));
}

SharedTlsKeyPairCache tls_decryption_key_cache() {
  static const SharedTlsKeyPairCache cache = make_tls_key_pair_cache(system_clocks());
  return cache;
}

boost::asio::awaitable<Status> cache_key_pair(TlsKeyPairCache& cache, const std::string& host,
                                              SharedInterceptionCredentials credentials) {
  auto expiry = credentials->expiry
                    ? *credentials->expiry
                    : certificate_chain_expiry(credentials->key_pair.certificate_chain);
  if (!expiry) co_return pass_error(expiry);
  if (!*expiry) {
    co_return std::unexpected(Error(
        TlsError::NoExpiry, "No valid expiration time found for key pair or certificate chain."));
  }
  kLog.info(
      "Caching key pair for {}, expiring at {}.", host,
      std::chrono::duration_cast<std::chrono::seconds>((**expiry).time_since_epoch()).count());
  auto guard = co_await cache.write();
  guard->insert(host, std::move(credentials), **expiry);
  co_return Status{};
}

boost::asio::awaitable<Result<SharedInterceptionCredentials>> create_key_pair(
    const std::string& host, const directive::DirectiveRequest& request,
    std::optional<TimestampedPid> process, CertChainFetching& fetcher) {
  Owned<EVP_PKEY> key;
  auto generated = generate(host, &key);
  if (!generated) co_return pass_error(generated);
  auto chain = co_await fetcher.fetch_cert_chain_from_backend(
      process, std::move(generated->csr_pem), request);
  if (!chain) {
    OPENSSL_cleanse(generated->private_key.data(), generated->private_key.size());
    co_return pass_error(chain);
  }
  auto credentials = std::make_shared<InterceptionCredentials>();
  credentials->key_pair.certificate_chain = std::move(*chain);
  credentials->key_pair.private_key = std::move(generated->private_key);
  // Each certificate is parsed once, for the expiry and the context alike.
  auto certs = parse_chain(credentials->key_pair.certificate_chain);
  if (!certs) {
    credentials->expiry = std::unexpected(certs.error());
    credentials->context_error = Error(TlsError::InvalidInput, certs.error().message());
  } else {
    credentials->expiry = earliest_not_after(*certs);
    auto context = build_context(*certs, key.get());
    if (context) {
      credentials->context = std::move(*context);
    } else {
      credentials->context_error = std::move(context.error());
    }
  }
  co_return SharedInterceptionCredentials(std::move(credentials));
}

boost::asio::awaitable<Result<SharedInterceptionCredentials>> get_or_create_key_pair(
    TlsKeyPairCache& cache, const std::string& host, const directive::DirectiveRequest& request,
    std::optional<TimestampedPid> process, CertChainFetching& fetcher,
    std::optional<uint64_t> renewal_lead_secs) {
  std::optional<TlsKeyPairMap::Entry> found;
  SystemTime now;
  {
    auto guard = co_await cache.read();
    if (const auto* entry = guard->find(host)) found = *entry;
    now = guard->clocks()->wall_now();
  }
  if (!found) {
    kLog.info("No cached key-pair found for {}. Trying to create a new one.", host);
    auto created = co_await create_key_pair(host, request, process, fetcher);
    if (!created) co_return created;
    Status cached = co_await cache_key_pair(cache, host, *created);
    if (!cached) {
      kLog.warn("Failed to cache new TLS decryption key pair for {}: {}.", host,
                format_error_chain(cached.error()));
    }
    co_return created;
  }
  kLog.info("Cached key-pair found for {}.", host);
  if (needs_renewal(found->inserted, found->expiry, now, renewal_lead_secs)) {
    auto renewed = co_await create_key_pair(host, request, process, fetcher);
    if (renewed) {
      Status cached = co_await cache_key_pair(cache, host, *renewed);
      if (!cached) {
        kLog.warn("Failed to cache proactively refreshed TLS decryption key pair for {}: {}.", host,
                  format_error_chain(cached.error()));
      }
      co_return renewed;
    }
    kLog.warn("Unable to proactively renew TLS decryption key pair: {}. Using the cached key pair.",
              format_error_chain(renewed.error()));
    co_return found->value;
  }
  if (log::enabled(log::Level::Trace)) {
    for (const auto& der : found->value->key_pair.certificate_chain) {
      kLog.debug("Using cert: \n{}\n", byte_string_literal(der));
    }
  }
  co_return found->value;
}

}  // namespace kestro::proxy
