#pragma once
// The client certificate of an upstream mutual-TLS connection: the proxy's own key pair and the
// configuration built from it with the chain the control plane issued for the workload.

#include <string>

#include "base/error.hpp"
#include "http/client.hpp"

namespace kestro::proxy {

// The proxy's client TLS key pair. The private key is a secret: it is never logged or shown.
struct ClientTlsKeyPair {
  std::string private_key_pem;
};

// What the upstream connection presents: the chain (leaf first) and the key, both PEM.
struct ClientTlsConfig {
  http::ClientCertificate certificate;
};

// Checks the chain (every certificate section read in order; at least one) and that the leaf
// carries the key pair's public key. Errors are the reader's or the TLS library's texts; a
// malformed chain has code `ProxyError::InvalidCertificate`.
Result<ClientTlsConfig> build_client_tls_config(std::string_view chain_pem,
                                                const ClientTlsKeyPair& key_pair);

}  // namespace kestro::proxy
