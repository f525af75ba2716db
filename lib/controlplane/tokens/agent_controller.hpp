#pragma once
// Tokens from the Agent Controller: one POST, then the token is accepted only after its issuer is
// found trusted and its signature checks out against the key set the issuer publishes (found
// through OpenID discovery, with a fallback address). Log targets
// "kestro_controlplane::connection::token" (the fetch) and "kestro_types::oidc" (key sets).

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/clock.hpp"
#include "base/error.hpp"
#include "controlplane/tokens/jws.hpp"
#include "controlplane/tokens/root_ca.hpp"
#include "controlplane/tokens/token_provider.hpp"
#include "controlplane/tokens/trusted_domains.hpp"
#include "http/client.hpp"

namespace kestro::controlplane {

// The issuer's key set: discovery at "<issuer>/.well-known/openid-configuration" for its
// `jwks_uri`, else (with a warning) "<issuer>/.well-known/openid-configuration/jwks". A client
// with a 3 s total time-out; `client` gives the other settings (trust, clocks).
boost::asio::awaitable<Result<JwkSet>> fetch_jwks(std::string issuer,
                                                  http::ClientSettings client = {});

class AgentControllerTokenFetcher final : public TokenFetching {
 public:
  AgentControllerTokenFetcher(std::string url, std::shared_ptr<const TenantRootCaHolder> root_ca,
                              std::shared_ptr<const Clocks> clocks = system_clocks(),
                              http::ClientSettings client = {});

  // The built-in trusted domains followed by `configured`.
  AgentControllerTokenFetcher with_trusted_domains(std::vector<TrustedEntry> configured) &&;

  boost::asio::awaitable<Result<CloudAccessToken>> fetch_token() override;

  uint64_t timeout_ms = 16000;

 private:
  std::string url_;
  TrustedDomains trusted_domains_;
  std::shared_ptr<const TenantRootCaHolder> root_ca_;
  std::shared_ptr<const Clocks> clocks_;
  http::ClientSettings client_;
};

}  // namespace kestro::controlplane
