#include "openid_client/id_token.hpp"

#include <algorithm>

#include <fmt/format.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>

#include "base/base64.hpp"
#include "controlplane/tokens/jwt_claims.hpp"
#include "json/record.hpp"
#include "json/value.hpp"
#include "openid_client/errors.hpp"

namespace kestro::openid_client {

struct IdTokenClaims {
  std::string iss;
  json::JsonValue aud;
  std::optional<std::string> azp;
  std::optional<std::string> nonce;
  std::optional<std::string> at_hash;
};

}  // namespace kestro::openid_client

namespace kestro::json {

template <>
struct JsonRecord<openid_client::IdTokenClaims> {
  using T = openid_client::IdTokenClaims;
  static constexpr std::string_view expecting = "struct IdTokenClaims";
  static constexpr auto fields =
      std::make_tuple(required("iss", &T::iss), required("aud", &T::aud), optional("azp", &T::azp),
                      optional("nonce", &T::nonce), optional("at_hash", &T::at_hash));
};

}  // namespace kestro::json

namespace kestro::openid_client {

namespace cp = kestro::controlplane;

namespace {

Error id_token_error(std::string message) {
  return Error(OpenIdClientError::IdToken, std::move(message));
}

bool is_symmetric(cp::JwsAlgorithm alg) {
  return alg == cp::JwsAlgorithm::HS256 || alg == cp::JwsAlgorithm::HS384 ||
         alg == cp::JwsAlgorithm::HS512;
}

bool algorithm_allowed(cp::JwsAlgorithm alg, const ProviderMetadata& metadata) {
  if (is_symmetric(alg)) return false;
  const auto name = cp::jws_algorithm_name(alg);
  if (!metadata.id_token_signing_alg_values_supported) return alg == cp::JwsAlgorithm::RS256;
  const auto& listed = *metadata.id_token_signing_alg_values_supported;
  return std::find(listed.begin(), listed.end(), name) != listed.end();
}

bool constant_time_equal(std::string_view a, std::string_view b) {
  return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace

Result<std::string> access_token_hash(cp::JwsAlgorithm alg, std::string_view access_token) {
  const EVP_MD* md = nullptr;
  switch (alg) {
    case cp::JwsAlgorithm::RS256:
    case cp::JwsAlgorithm::PS256:
    case cp::JwsAlgorithm::ES256:
    case cp::JwsAlgorithm::HS256:
      md = EVP_sha256();
      break;
    case cp::JwsAlgorithm::RS384:
    case cp::JwsAlgorithm::PS384:
    case cp::JwsAlgorithm::ES384:
    case cp::JwsAlgorithm::HS384:
      md = EVP_sha384();
      break;
    case cp::JwsAlgorithm::RS512:
    case cp::JwsAlgorithm::PS512:
    case cp::JwsAlgorithm::HS512:
    case cp::JwsAlgorithm::EdDSA:
      md = EVP_sha512();
      break;
  }
  if (md == nullptr) return std::unexpected(id_token_error("No hash function for the algorithm"));
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  if (EVP_Digest(access_token.data(), access_token.size(), digest, &size, md, nullptr) != 1) {
    return std::unexpected(id_token_error("The access-token hash could not be computed"));
  }
  return encode_base64url_unpadded(
      std::string_view(reinterpret_cast<const char*>(digest), size / 2));
}

Status verify_id_token(std::string_view id_token, const DiscoveredProvider& provider,
                       const IdTokenExpectations& expected,
                       std::optional<std::string_view> access_token) {
  auto decoded = cp::decode_jws(id_token);
  if (!decoded) {
    return std::unexpected(Error::with_context(OpenIdClientError::IdToken,
                                               "The ID token could not be decoded",
                                               std::move(decoded.error())));
  }
  const cp::JwsAlgorithm alg = decoded->header.alg;
  if (!algorithm_allowed(alg, provider.metadata)) {
    return std::unexpected(id_token_error(
        fmt::format("The ID token is signed with an algorithm that is not allowed: {}",
                    cp::jws_algorithm_name(alg))));
  }

  // The key: the one of the header's kid, else the first that serves the algorithm and verifies.
  std::optional<cp::VerifiedJws> verified;
  std::optional<Error> last_error;
  if (decoded->header.kid) {
    auto key = provider.jwks.find(*decoded->header.kid);
    if (!key) {
      return std::unexpected(Error::with_context(OpenIdClientError::IdToken,
                                                 "The ID token's signing key was not found",
                                                 std::move(key.error())));
    }
    auto result = cp::verify_jws(id_token, **key);
    if (result)
      verified = std::move(*result);
    else
      last_error = std::move(result.error());
  } else {
    for (const auto& key : provider.jwks.keys()) {
      if (!key.serves(alg)) continue;
      auto result = cp::verify_jws(id_token, key);
      if (result) {
        verified = std::move(*result);
        break;
      }
      last_error = std::move(result.error());
    }
  }
  if (!verified) {
    if (last_error) {
      return std::unexpected(Error::with_context(
          OpenIdClientError::IdToken, "The ID token signature is invalid", std::move(*last_error)));
    }
    return std::unexpected(id_token_error("No key of the provider can verify the ID token"));
  }

  auto claims = json::read_json<IdTokenClaims>(verified->payload);
  if (!claims) {
    return std::unexpected(Error::with_context(
        OpenIdClientError::IdToken, "The ID token claims could not be read", claims.error()));
  }
  if (claims->iss != provider.metadata.issuer) {
    return std::unexpected(id_token_error(fmt::format("Unexpected issuer: {}", claims->iss)));
  }
  bool audience_ok = false;
  size_t audiences = 0;
  if (std::optional<std::string_view> one = claims->aud.as_string()) {
    audiences = 1;
    audience_ok = *one == expected.client_id;
  } else if (const auto* many = claims->aud.as_array()) {
    audiences = many->size();
    for (const auto& entry : *many) {
      std::optional<std::string_view> text = entry.as_string();
      if (text && *text == expected.client_id) audience_ok = true;
    }
  }
  if (!audience_ok) {
    return std::unexpected(id_token_error("The ID token's audience does not include this client"));
  }
  if (audiences > 1 && claims->azp != std::optional<std::string>(std::string(expected.client_id))) {
    return std::unexpected(
        id_token_error("The ID token has several audiences and is not authorized for this client"));
  }
  auto expiry = cp::check_registered_claims(verified->payload, expected.now_secs, {});
  if (!expiry) {
    return std::unexpected(Error::with_context(
        OpenIdClientError::IdToken, "The ID token is not valid now", std::move(expiry.error())));
  }
  if (!claims->nonce) return std::unexpected(id_token_error("The ID token carries no nonce"));
  if (!constant_time_equal(*claims->nonce, expected.nonce)) {
    return std::unexpected(id_token_error("The ID token's nonce does not match the login's"));
  }
  if (access_token && claims->at_hash) {
    auto hash = access_token_hash(alg, *access_token);
    if (!hash) return pass_error(hash);
    if (!constant_time_equal(*hash, *claims->at_hash)) {
      return std::unexpected(id_token_error(std::string(kAtHashMismatchMessage)));
    }
  }
  return {};
}

}  // namespace kestro::openid_client
