#pragma once
// The client-credentials exchange of a workload: its client id and an attestation of where it
// runs, presented to the tenant's identity provider ("/connect/token" under `Tenancy::id_url`),
// for a control-plane access token whose expiry is the token's own "exp".

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "base/clock.hpp"
#include "controlplane/tokens/cloud_access_token.hpp"
#include "controlplane/tokens/idp_token.hpp"
#include "http/client.hpp"
#include "types/client_id.hpp"
#include "types/tenancy.hpp"

namespace kestro::desktop {

class KestroTokenExchanging {
 public:
  virtual ~KestroTokenExchanging() = default;
  virtual boost::asio::awaitable<Result<controlplane::KestroIdpAccessToken>>
  exchange_client_credentials(const types::Tenancy& tenancy, const types::ClientId& client_id,
                              const std::optional<std::string>& resource_set_id,
                              const controlplane::ClientCredentialsAttestation& attestation) = 0;
};

class KestroTokenExchange final : public KestroTokenExchanging {
 public:
  // `base_url_for` replaces `Tenancy::id_url` (tests point it at a loopback stub).
  explicit KestroTokenExchange(std::shared_ptr<const Clocks> clocks = system_clocks(),
                               http::ClientSettings http_settings = {},
                               std::function<std::string(const types::Tenancy&)> base_url_for = {})
      : clocks_(std::move(clocks)),
        http_settings_(std::move(http_settings)),
        base_url_for_(std::move(base_url_for)) {}

  boost::asio::awaitable<Result<controlplane::KestroIdpAccessToken>> exchange_client_credentials(
      const types::Tenancy& tenancy, const types::ClientId& client_id,
      const std::optional<std::string>& resource_set_id,
      const controlplane::ClientCredentialsAttestation& attestation) override;

 private:
  std::shared_ptr<const Clocks> clocks_;
  http::ClientSettings http_settings_;
  std::function<std::string(const types::Tenancy&)> base_url_for_;
};

}  // namespace kestro::desktop
