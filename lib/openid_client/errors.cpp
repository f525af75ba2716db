#include "openid_client/errors.hpp"

#include <utility>

namespace kestro::openid_client {

Error invalid_issuer_url() {
  return Error(OpenIdClientError::InvalidIssuerUrl, "The given issuer URL is invalid.");
}

Error port_binding_failure(Error source) {
  return Error::with_context(OpenIdClientError::PortBindingFailure, "Failed to bind to random port",
                             std::move(source));
}

Error insufficient_discovery(std::string_view detail, std::optional<Error> source) {
  std::string text = "Discovery endpoint did not provide all required endpoints (";
  text += detail;
  text += ")";
  if (source) {
    return Error::with_context(OpenIdClientError::InsufficientDiscovery, std::move(text),
                               std::move(*source));
  }
  return Error(OpenIdClientError::InsufficientDiscovery, std::move(text));
}

}  // namespace kestro::openid_client
