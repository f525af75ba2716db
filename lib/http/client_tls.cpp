#include "http/client_tls.hpp"

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509_vfy.h>

#include <optional>
#include <utility>
#include <vector>

#include "base/pem_passphrase.hpp"
#include "http/platform_roots.hpp"

namespace kestro::http {

namespace asio = boost::asio;

namespace client_detail {

namespace {

// Platform anchors are read once per set of sources: parsing the bundle costs more than the
// whole connection set-up of a loopback request.
std::shared_ptr<const std::vector<X509*>> platform_anchors(const CertificateSources& sources) {
  static std::mutex mutex;
  static std::map<std::pair<std::optional<std::string>, std::optional<std::string>>,
                  std::shared_ptr<const std::vector<X509*>>>
      cache;
  std::lock_guard lock(mutex);
  auto key = std::make_pair(sources.file, sources.directory);
  if (auto it = cache.find(key); it != cache.end()) return it->second;
  auto certs = std::shared_ptr<std::vector<X509*>>(new std::vector<X509*>, [](auto* v) {
    for (X509* c : *v) X509_free(c);
    delete v;
  });
  for (const std::string& der : load_platform_certificates(sources).der) {
    const auto* p = reinterpret_cast<const unsigned char*>(der.data());
    X509* cert = d2i_X509(nullptr, &p, static_cast<long>(der.size()));
    if (cert && p == reinterpret_cast<const unsigned char*>(der.data()) + der.size()) {
      certs->push_back(cert);
    } else {
      X509_free(cert);
    }
  }
  ERR_clear_error();
  cache.emplace(std::move(key), certs);
  return certs;
}

Status add_pem_anchors(X509_STORE* store, std::string_view pem) {
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  if (bio == nullptr) return fail(ClientError::InvalidSettings, "out of memory");
  size_t count = 0;
  while (X509* cert = PEM_read_bio_X509(bio, nullptr, no_pem_passphrase, nullptr)) {
    X509_STORE_add_cert(store, cert);
    X509_free(cert);
    ++count;
  }
  BIO_free(bio);
  ERR_clear_error();
  if (count == 0) {
    return fail(ClientError::InvalidSettings, "an extra trust anchor holds no PEM certificate");
  }
  return {};
}

}  // namespace

bool load_client_certificate(asio::ssl::context& ctx, const ClientCertificate& cert) {
  boost::system::error_code ec;
  // The context's reads of the chain and the key ask this callback for a pass phrase.
  SSL_CTX_set_default_passwd_cb(ctx.native_handle(), no_pem_passphrase);
  ctx.use_certificate_chain(asio::buffer(cert.certificate_chain_pem), ec);
  if (!ec) ctx.use_private_key(asio::buffer(cert.private_key_pem), asio::ssl::context::pem, ec);
  ERR_clear_error();
  return !ec;
}

Result<std::shared_ptr<asio::ssl::context>> make_tls_context(const ClientSettings& settings) {
  auto ctx = std::make_shared<asio::ssl::context>(asio::ssl::context::tls_client);
  SSL_CTX* native = ctx->native_handle();
  SSL_CTX_set_min_proto_version(native, TLS1_2_VERSION);
  SSL_CTX_set_verify(native, SSL_VERIFY_PEER, nullptr);
  X509_STORE* store = SSL_CTX_get_cert_store(native);
  if (settings.trust_store) {
    SSL_CTX_set1_cert_store(native, settings.trust_store.get());
  } else if (settings.platform_roots) {
    auto env = settings.environment ? settings.environment : cli::process_environment();
    const CertificateSources sources = certificate_sources(*env);
    auto certs = platform_anchors(sources);
    if (certs->empty() && sources.file && !sources.directory) {
      return fail(ClientError::InvalidSettings,
                  "SSL_CERT_FILE names no readable PEM certificates: " + *sources.file);
    }
    for (X509* cert : *certs) X509_STORE_add_cert(store, cert);
  }
  if (!settings.trust_store) {
    for (const auto& pem : settings.extra_root_pems) {
      if (auto ok = add_pem_anchors(store, pem); !ok) return pass_error(ok);
    }
  }
  if (settings.client_certificate && !load_client_certificate(*ctx, *settings.client_certificate)) {
    return fail(ClientError::InvalidSettings, "the client certificate does not load");
  }
  static const unsigned char kAlpn[] = {8, 'h', 't', 't', 'p', '/', '1', '.', '1'};
  SSL_CTX_set_alpn_protos(native, kAlpn, sizeof kAlpn);
  SSL_CTX_set_session_cache_mode(native, SSL_SESS_CACHE_CLIENT | SSL_SESS_CACHE_NO_INTERNAL_STORE);
  SSL_CTX_set_ex_data(native, SessionCache::ctx_index(), new SessionCache);
  SSL_CTX_sess_set_new_cb(native, &SessionCache::on_new_session);
  return ctx;
}

}  // namespace client_detail

bool client_certificate_loads(const ClientCertificate& certificate) {
  asio::ssl::context probe(asio::ssl::context::tls_client);
  return client_detail::load_client_certificate(probe, certificate);
}

}  // namespace kestro::http
