#pragma once
// The TLS client configuration of the control-plane channel: TLS 1.2 and 1.3 only (TLS 1.2 with
// ECDHE and AES-GCM or ChaCha20 only), ALPN offering exactly "h2", the server's certificate
// verified against the given root store (anchored at its self-signed roots, or for a configured
// CA file at its one certificate, whatever it is), the name checked against the subject alternative names only, no revocation check, no client
// certificate. The per-connection part (`prepare_connection`) sets the name: SNI and a DNS
// check for names, an IP check and no SNI for addresses.

#include <memory>
#include <string>

#include <boost/asio/ssl/context.hpp>
#include <openssl/ssl.h>

#include "base/error.hpp"
#include "controlplane/transport/root_store.hpp"

namespace kestro::controlplane {

class TlsConfig {
 public:
  explicit TlsConfig(const RootStore& roots);
  boost::asio::ssl::context& context() const noexcept { return context_; }

 private:
  mutable boost::asio::ssl::context context_;
};

using SharedTlsConfig = std::shared_ptr<const TlsConfig>;

SharedTlsConfig build_control_plane_tls_config(const SharedRootStore& roots);

// The name a TLS connection checks the server's certificate against.
struct ServerName {
  std::string text;  // without brackets for IPv6
  bool is_ip = false;
};

// A DNS name or an IP address ("invalid server name: {}" otherwise, with the reason).
Result<ServerName> server_name_from_host(std::string_view host);

// Sets SNI and the expected name on a fresh SSL object; false when OpenSSL refuses.
bool prepare_connection(SSL* ssl, const ServerName& name);

// After the handshake: the server picked nothing, or "h2". Anything else is a failure.
Status check_negotiated_protocol(SSL* ssl);

}  // namespace kestro::controlplane
