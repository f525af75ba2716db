#include "proxy/upstream/outbound_tls.hpp"

#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include "base/logging.hpp"
#include "base/runtime.hpp"
#include "http/platform_roots.hpp"
#include "base/ascii.hpp"

namespace kestro::proxy {

namespace {

constexpr log::Target kLog{"kestro_proxy::tls"};

// "Kestro Tenant " [a-z0-9]+ " " (Root|Issuing|Intermediate) " CA", starting at `at`.
bool pattern_at(std::string_view s, size_t at) {
  constexpr std::string_view kHead = "Kestro Tenant ";
  if (s.substr(at, kHead.size()) != kHead) return false;
  size_t i = at + kHead.size();
  size_t id_start = i;
  while (i < s.size() && ((s[i] >= 'a' && s[i] <= 'z') || (s[i] >= '0' && s[i] <= '9'))) ++i;
  if (i == id_start || i >= s.size() || s[i] != ' ') return false;
  ++i;
  for (std::string_view word : {"Root", "Issuing", "Intermediate"}) {
    if (s.substr(i, word.size()) == word && s.substr(i + word.size(), 3) == " CA") return true;
  }
  return false;
}

bool first_common_name_matches(const X509_NAME* name) {
  if (!name) return false;
  int index = X509_NAME_get_index_by_NID(name, NID_commonName, -1);
  if (index < 0) return false;
  const ASN1_STRING* value = X509_NAME_ENTRY_get_data(X509_NAME_get_entry(name, index));
  if (!value) return false;
  int type = ASN1_STRING_type(value);
  if (type != V_ASN1_UTF8STRING && type != V_ASN1_NUMERICSTRING && type != V_ASN1_PRINTABLESTRING &&
      type != V_ASN1_IA5STRING) {
    return false;
  }
  std::string_view text(reinterpret_cast<const char*>(ASN1_STRING_get0_data(value)),
                        static_cast<size_t>(ASN1_STRING_length(value)));
  return matches_tenant_ca_pattern(text);
}

}  // namespace

bool matches_tenant_ca_pattern(std::string_view common_name) {
  for (size_t at = 0; at < common_name.size(); ++at) {
    if (pattern_at(common_name, at)) return true;
  }
  return false;
}

bool is_tenant_ca_certificate(std::string_view der) {
  const auto* p = reinterpret_cast<const unsigned char*>(der.data());
  X509* cert = d2i_X509(nullptr, &p, static_cast<long>(der.size()));
  if (!cert) {
    kLog.debug("Unable to decode cert, assuming it is not a tenant CA cert.");
    return false;
  }
  bool tenant = first_common_name_matches(X509_get_subject_name(cert)) ||
                first_common_name_matches(X509_get_issuer_name(cert));
  X509_free(cert);
  return tenant;
}

Result<controlplane::SharedRootStore> load_native_root_certificates(
    const controlplane::CertificateSources& sources) {
  const http::LoadedCertificates loaded = http::load_platform_certificates(sources);
  for (const auto& e : loaded.errors)
    kLog.warn("Unable to load certificate from root store: {}", e);
  // Not a single certificate, whether or not a source failed: a store that can verify no server
  // is refused rather than used.
  if (loaded.der.empty()) {
    return std::unexpected(
        Error::with_context(OutboundTlsError::LoadFailed, "Failed to load native certificates",
                            Error(OutboundTlsError::LoadFailed,
                                  "Unable to load any certificates from the root store.")));
  }
  auto store = std::make_shared<controlplane::RootStore>();
  for (const auto& der : loaded.der) {
    if (is_tenant_ca_certificate(der)) {
      kLog.debug("Removing tenant CA cert from root cert store for outbound connections.");
      continue;
    }
    const auto* p = reinterpret_cast<const unsigned char*>(der.data());
    X509* cert = d2i_X509(nullptr, &p, static_cast<long>(der.size()));
    const bool whole = cert && p == reinterpret_cast<const unsigned char*>(der.data()) + der.size();
    if (!whole) {
      kLog.error("Failed to add cert, error: {}, cert: {}",
                 cert ? std::string("trailing data after the certificate")
                      : std::string("the certificate does not parse"),
                 byte_string_literal(der));
      X509_free(cert);
      continue;
    }
    store->add(cert);
    X509_free(cert);
    if (log::enabled(log::Level::Trace)) {
      kLog.trace("Added cert to root store:\n{}\n", byte_string_literal(der));
    }
  }
  return controlplane::SharedRootStore(std::move(store));
}

Result<controlplane::SharedRootStore> load_native_root_certificates() {
  return load_native_root_certificates(controlplane::platform_certificate_sources());
}

std::shared_ptr<boost::asio::ssl::context> build_client_tls_config(const X509_STORE* roots) {
  auto context = std::make_shared<boost::asio::ssl::context>(boost::asio::ssl::context::tls_client);
  SSL_CTX* ctx = context->native_handle();
  SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
  SSL_CTX_set_max_proto_version(ctx, TLS1_3_VERSION);
  SSL_CTX_set_options(ctx, SSL_OP_NO_COMPRESSION | SSL_OP_NO_RENEGOTIATION);
  if (SSL_CTX_set_ciphersuites(ctx, kTls13CipherSuites) != 1 ||
      SSL_CTX_set_cipher_list(ctx, kTls12CipherList) != 1 ||
      SSL_CTX_set1_groups_list(ctx, kKeyExchangeGroups) != 1) {
    fatal("crypto provider does not support safe TLS protocols");
  }
  if (roots) SSL_CTX_set1_cert_store(ctx, const_cast<X509_STORE*>(roots));
  SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
  return context;
}

RootSnapshot::RootSnapshot(controlplane::SharedRootStore roots)
    : roots_(std::move(roots)), store_(roots_ ? roots_->make_x509_store() : X509_STORE_new()) {}

RootSnapshot::~RootSnapshot() { X509_STORE_free(store_); }

std::shared_ptr<boost::asio::ssl::context> RootSnapshot::client_context() const {
  std::call_once(once_, [this] { client_ = build_client_tls_config(store_); });
  return client_;
}

OutboundRootStore::OutboundRootStore() : snapshot_(std::make_shared<const RootSnapshot>(nullptr)) {}

OutboundRootStore& outbound_root_store() {
  static OutboundRootStore store;
  return store;
}

boost::asio::awaitable<Status> update_root_certificates(OutboundRootStore& store,
                                                        controlplane::CertificateSources sources) {
  kLog.info("Updating stored root certificates.");
  std::optional<Result<controlplane::SharedRootStore>> loaded;
  try {
    loaded.emplace(
        co_await spawn_blocking([&sources] { return load_native_root_certificates(sources); }));
  } catch (const std::exception&) {
    co_return fail("Load native root certs task panicked");
  }
  if (!*loaded) co_return pass_error(*loaded);
  // The X509_STORE is built here, off the request path, once per load.
  store.replace(std::make_shared<const RootSnapshot>(std::move(**loaded)));
  co_return Status{};
}

ClientTlsKeyPairSlot& client_tls_key_pair() {
  static ClientTlsKeyPairSlot slot;
  return slot;
}

std::string byte_string_literal(std::string_view bytes) {
  std::string out = "b\"";
  for (unsigned char c : bytes) {
    switch (c) {
      case '\t':
        out += "\\t";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '"':
        out += "\\\"";
        break;
      case '\'':
        out += "\\'";
        break;
      default:
        if (ascii::is_visible_or_space(static_cast<char>(c))) {
          out += static_cast<char>(c);
        } else {
          out += fmt::format("\\x{:02x}", c);
        }
    }
  }
  out += '"';
  return out;
}

}  // namespace kestro::proxy
