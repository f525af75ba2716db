#include "controlplane/transport/tls_config.hpp"

#include <boost/asio/ip/address.hpp>
#include <fmt/format.h>
#include <openssl/x509v3.h>

#include "base/error.hpp"

namespace kestro::controlplane {
namespace {

constexpr unsigned char kAlpnH2[] = {2, 'h', '2'};
constexpr const char* kTls12Ciphers =
    "ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-RSA-AES128-GCM-SHA256:ECDHE-ECDSA-AES256-GCM-SHA384:"
    "ECDHE-RSA-AES256-GCM-SHA384:ECDHE-ECDSA-CHACHA20-POLY1305:ECDHE-RSA-CHACHA20-POLY1305";

}  // namespace

TlsConfig::TlsConfig(const RootStore& roots) : context_(boost::asio::ssl::context::tls_client) {
  SSL_CTX* ctx = context_.native_handle();
  SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
  SSL_CTX_set_max_proto_version(ctx, TLS1_3_VERSION);
  SSL_CTX_set_options(ctx, SSL_OP_NO_COMPRESSION | SSL_OP_NO_RENEGOTIATION);
  if (SSL_CTX_set_cipher_list(ctx, kTls12Ciphers) != 1 ||
      SSL_CTX_set1_groups_list(ctx, "X25519:P-256:P-384") != 1 ||
      SSL_CTX_set_alpn_protos(ctx, kAlpnH2, sizeof kAlpnH2) != 0) {
    fatal("crypto provider does not support safe TLS protocols");
  }
  SSL_CTX_set_cert_store(ctx, roots.make_x509_store());
  X509_VERIFY_PARAM* param = SSL_CTX_get0_param(ctx);
  // Only a configured CA file's certificate anchors wherever it sits in the chain; an
  // intermediate that happens to be in the platform's store does not end a chain.
  if (roots.anchors_at_any_certificate())
    X509_VERIFY_PARAM_set_flags(param, X509_V_FLAG_PARTIAL_CHAIN);
  X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NEVER_CHECK_SUBJECT);
  SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
}

SharedTlsConfig build_control_plane_tls_config(const SharedRootStore& roots) {
  return std::make_shared<const TlsConfig>(*roots);
}

Result<ServerName> server_name_from_host(std::string_view host) {
  std::string_view bare = host;
  if (bare.size() >= 2 && bare.front() == '[' && bare.back() == ']') {
    bare = bare.substr(1, bare.size() - 2);
  }
  boost::system::error_code ec;
  auto address = boost::asio::ip::make_address(std::string(bare), ec);
  if (!ec) return ServerName{address.to_string(), true};

  auto invalid = [](std::string_view reason) {
    return fail(fmt::format("invalid server name: {}", reason));
  };
  std::string_view name = bare;
  if (!name.empty() && name.back() == '.') name.remove_suffix(1);
  if (name.empty() || name.size() > 253) return invalid("invalid dns name");
  size_t label = 0;
  for (size_t i = 0; i <= name.size(); ++i) {
    if (i == name.size() || name[i] == '.') {
      if (label == 0 || label > 63 || name[i - 1] == '-' || name[i - label] == '-') {
        return invalid("invalid dns name");
      }
      label = 0;
      continue;
    }
    char c = name[i];
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              c == '-' || c == '_';
    if (!ok) return invalid("invalid dns name");
    ++label;
  }
  return ServerName{std::string(name), false};
}

bool prepare_connection(SSL* ssl, const ServerName& name) {
  if (name.is_ip) {
    return X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), name.text.c_str()) == 1;
  }
  return SSL_set_tlsext_host_name(ssl, name.text.c_str()) == 1 &&
         SSL_set1_host(ssl, name.text.c_str()) == 1;
}

Status check_negotiated_protocol(SSL* ssl) {
  const unsigned char* proto = nullptr;
  unsigned int len = 0;
  SSL_get0_alpn_selected(ssl, &proto, &len);
  if (len == 0 || (len == 2 && proto[0] == 'h' && proto[1] == '2')) return {};
  return fail(fmt::format("server selected the unsupported protocol \"{}\"",
                          std::string(reinterpret_cast<const char*>(proto), len)));
}

}  // namespace kestro::controlplane
