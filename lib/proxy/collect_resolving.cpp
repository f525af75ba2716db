#include "proxy/collect_resolving.hpp"

#include <algorithm>
#include <variant>

#include "base/logging.hpp"
#include "proxy/error.hpp"

namespace kestro::proxy {

namespace {

constexpr log::Target kLog{"kestro_credentials::csr"};

class UnconfiguredCsrResolution final : public CsrCollectResolving {
 public:
  Result<std::vector<directive::CsrCollectResponse>> resolve(
      const std::vector<directive::CollectRequest>& collect,
      const ClientTlsKeyPair* key_pair) override {
    const bool any = std::any_of(collect.begin(), collect.end(), [](const auto& r) {
      return std::holds_alternative<directive::CsrCollectRequest>(r.kind);
    });
    if (!any) {
      kLog.debug("No CSR collect requests to resolve.");
      return std::vector<directive::CsrCollectResponse>{};
    }
    if (key_pair == nullptr) {
      return fail(ProxyError::TlsConfig,
                  "CSR collect requests resolver failed: Client TLS key pair is not initialized. "
                  "Cannot generate a CSR collect response");
    }
    return fail(ProxyError::TlsConfig,
                "CSR collect requests resolver failed: no certificate signing is configured");
  }
};

}  // namespace

std::shared_ptr<CsrCollectResolving> unconfigured_csr_collect_resolution() {
  static const auto resolution = std::make_shared<UnconfiguredCsrResolution>();
  return resolution;
}

}  // namespace kestro::proxy
