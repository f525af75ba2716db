#pragma once
// The OAuth 2.0 client-credentials exchange with the tenant's identity service, authenticated by
// an attestation (the workload's identity evidence) instead of a client secret.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include <boost/asio/awaitable.hpp>

#include "assessment/model.hpp"
#include "base/error.hpp"
#include "http/client.hpp"
#include "json/error.hpp"
#include "types/client_id.hpp"

namespace kestro::controlplane {

// The AWS evidence: instance identity (written flattened), ECS, Lambda and the presigned STS
// call, each left out when absent.
using AwsAttestation = assessment::AwsAssessment;

struct KubernetesAttestation {
  std::string service_account_token;  // a secret
};

using ClientCredentialsAttestation =
    std::variant<AwsAttestation, KubernetesAttestation, assessment::TrustedOidcToken>;

// The attestation document: {"<evidence key>":{...},"version":"1.0.0"}, compact, keys of every
// object in byte order. An identity token's evidence key comes from the client id's identity
// type; a user-identity client id fails with "User identity client ID cannot be used as a client
// credentials OAuth client ID.".
Result<std::string> attestation_document(const types::ClientId& client_id,
                                         const ClientCredentialsAttestation& attestation);

// A successful reply; all four members required, others ignored.
struct OAuthTokenResponse {
  std::string access_token;  // a secret
  uint64_t expires_in = 0;   // seconds
  std::string token_type;
  std::string scope;
  friend bool operator==(const OAuthTokenResponse&, const OAuthTokenResponse&) = default;

  static Result<OAuthTokenResponse> deserialize(std::string_view text);
};

// One client-credentials exchange: POST "<id_url>/connect/token" (no redirects followed) with the
// form grant_type, client_id and attestation. Log target
// "kestro_controlplane::authentication::kestro_idp". `client` gives the client's other settings.
boost::asio::awaitable<Result<OAuthTokenResponse>> request_idp_token(
    const std::string& id_url, const std::optional<std::string>& resource_set_id,
    const types::ClientId& client_id, const ClientCredentialsAttestation& attestation,
    http::ClientSettings client = {});

}  // namespace kestro::controlplane
