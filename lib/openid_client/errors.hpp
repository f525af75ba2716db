#pragma once
// The errors of the local OpenID Connect login client.

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.hpp"

namespace kestro::openid_client {

enum class OpenIdClientError {
  InvalidIssuerUrl = 1,   // "The given issuer URL is invalid."
  PortBindingFailure,     // "Failed to bind to random port", cause: the system error
  InsufficientDiscovery,  // "Discovery endpoint did not provide all required endpoints (<detail>)"
  Request,                // the token endpoint refused, or its answer could not be read
  Discovery,              // the provider metadata or key set could not be fetched or read
  IdToken,                // the ID token is missing or failed its checks
  Transport,              // the HTTP adapter could not send or receive
};
constexpr std::string_view error_domain(OpenIdClientError) { return "openid_client"; }

inline constexpr std::string_view kDiscoveryFailedDetail = "Discovery request failed.";
inline constexpr std::string_view kNoTokenEndpointDetail =
    "Token endpoint missing from provider metadata.";
inline constexpr std::string_view kNoIdTokenMessage =
    "The identity provider did not provide an OIDC ID token";
inline constexpr std::string_view kAtHashMismatchMessage =
    "The access token and the ID token do not correspond to one another.";

Error invalid_issuer_url();
Error port_binding_failure(Error source);
Error insufficient_discovery(std::string_view detail, std::optional<Error> source = std::nullopt);

}  // namespace kestro::openid_client
