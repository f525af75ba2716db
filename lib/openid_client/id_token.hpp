#pragma once
// ID-token validation (OpenID Connect Core 1.0 sections 3.1.3.7 and 3.2.2.9): the signature with
// a key of the discovered set under an asymmetric algorithm the provider announces (RS256 when it
// announces none; "none" and HMAC algorithms never, as this client has no secret), the issuer,
// the audience (and `azp` when there are several), the expiry with 60 s leeway, the nonce, and
// the access-token hash when the token carries one.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "openid_client/provider.hpp"

namespace kestro::openid_client {

struct IdTokenExpectations {
  std::string_view client_id;
  std::string_view nonce;
  int64_t now_secs = 0;
};

// Checks `id_token`; when `access_token` is given and the token has `at_hash`, that too. Errors
// are of kind `IdToken`; they never contain a token.
Status verify_id_token(std::string_view id_token, const DiscoveredProvider& provider,
                       const IdTokenExpectations& expected,
                       std::optional<std::string_view> access_token);

// The `at_hash` of an access token for a signing algorithm: the left half of its digest
// (SHA-256/384/512 by the algorithm's size, SHA-512 for EdDSA), base64url without padding.
Result<std::string> access_token_hash(controlplane::JwsAlgorithm alg,
                                      std::string_view access_token);

}  // namespace kestro::openid_client
