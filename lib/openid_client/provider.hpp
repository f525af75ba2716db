#pragma once
// The OpenID Connect client's view of the tenant's identity provider: discovery (the metadata
// document under the issuer and the key set it names), and the token endpoint (authorization-code
// and refresh-token grants, RFC 6749 sections 4.1.3 and 6, client authentication of section
// 2.3.1).

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/error.hpp"
#include "controlplane/tokens/jws.hpp"
#include "openid_client/http_client.hpp"

namespace kestro::openid_client {

// The members of the discovery document the client uses; every other member is skipped.
struct ProviderMetadata {
  std::string issuer;
  std::string authorization_endpoint;
  std::optional<std::string> token_endpoint;
  std::string jwks_uri;
  std::optional<std::vector<std::string>> id_token_signing_alg_values_supported;
};

struct DiscoveredProvider {
  ProviderMetadata metadata;
  controlplane::JwkSet jwks;
};

// Fetches "<issuer>/.well-known/openid-configuration" and the key set it names. The document's
// `issuer` must be the issuer asked for (a trailing "/" aside). Errors are of kind `Discovery`.
boost::asio::awaitable<Result<DiscoveredProvider>> discover_provider(const OpenIdHttpClient& http,
                                                                     std::string issuer);

// A successful token response. Secrets: every token member.
struct TokenResponse {
  std::string access_token;
  std::string token_type;
  std::optional<uint64_t> expires_in;
  std::optional<std::string> refresh_token;
  std::optional<std::string> id_token;
  std::optional<std::string> scope;
};

struct ClientCredentials {
  std::string client_id;
  std::optional<std::string> client_secret;  // sent with HTTP Basic when present
};

// Posts `form` (already encoded pairs, client authentication not included) to the token
// endpoint. A 2xx answer must be a token response; any other status fails with kind `Request`,
// naming the provider's `error` code when the body carries one. Token values never appear in
// the error.
boost::asio::awaitable<Result<TokenResponse>> request_tokens(
    const OpenIdHttpClient& http, const std::string& token_endpoint,
    const ClientCredentials& client, std::vector<std::pair<std::string, std::string>> form);

}  // namespace kestro::openid_client
