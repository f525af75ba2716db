#pragma once
// The certificate signing requests of a directive's collect list, as credential resolution
// answers them for the data collector: one PKCS#10 request in PEM per `CsrCollectRequest`, made
// from the proxy's client key pair.

#include <memory>
#include <vector>

#include "base/error.hpp"
#include "directive/csr.hpp"
#include "directive/model_collect.hpp"
#include "proxy/exchange/client_tls.hpp"

namespace kestro::proxy {

class CsrCollectResolving {
 public:
  virtual ~CsrCollectResolving() = default;
  // The results in the order of the list's signing requests; an empty list when it has none.
  virtual Result<std::vector<directive::CsrCollectResponse>> resolve(
      const std::vector<directive::CollectRequest>& collect, const ClientTlsKeyPair* key_pair) = 0;
};

// Credential resolution's answer (`credentials::resolve_csr_collect_requests`).
std::shared_ptr<CsrCollectResolving> credential_csr_collect_resolution();

}  // namespace kestro::proxy
