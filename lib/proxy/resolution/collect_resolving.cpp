#include "proxy/resolution/collect_resolving.hpp"

#include "credentials/csr.hpp"

namespace kestro::proxy {

namespace {

class CredentialCsrResolution final : public CsrCollectResolving {
 public:
  Result<std::vector<directive::CsrCollectResponse>> resolve(
      const std::vector<directive::CollectRequest>& collect,
      const ClientTlsKeyPair* key_pair) override {
    std::shared_ptr<const credentials::ClientTlsKeyPair> pair;
    if (key_pair != nullptr) {
      pair = std::make_shared<const credentials::ClientTlsKeyPair>(
          credentials::ClientTlsKeyPair{key_pair->private_key_pem});
    }
    return credentials::resolve_csr_collect_requests(collect, pair);
  }
};

}  // namespace

std::shared_ptr<CsrCollectResolving> credential_csr_collect_resolution() {
  static const auto resolution = std::make_shared<CredentialCsrResolution>();
  return resolution;
}

}  // namespace kestro::proxy
