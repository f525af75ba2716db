#pragma once
// Answers to the CSR collect requests of a directive: one PKCS#10 request (PEM) per request,
// made from the proxy's own client TLS key pair. Nothing in this program creates that key pair,
// so a directive that asks for a CSR gets the "not initialized" error.
// Log target "kestro_credential_resolver::collect_requests::csr".

#include <memory>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "directive/csr.hpp"
#include "directive/model_collect.hpp"

namespace kestro::credentials {

// The proxy's client TLS key pair: a private key in PEM form (PKCS#8 or traditional). A secret.
struct ClientTlsKeyPair {
  std::string private_key_pem;
};

Result<std::vector<directive::CsrCollectResponse>> resolve_csr_collect_requests(
    const std::vector<directive::CollectRequest>& requests,
    const std::shared_ptr<const ClientTlsKeyPair>& key_pair);

}  // namespace kestro::credentials
