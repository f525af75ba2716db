#pragma once
// The reading tables of the credential and token payloads, declared once on the json record
// framework. Include it to read one of these records on its own (`read_secret_payload<T>`).

#include "controlplane/payload_credentials.hpp"
#include "controlplane/payload_tokens.hpp"
#include "directive/reader_tables.hpp"
#include "json/record.hpp"

namespace kestro::json {

namespace cp = kestro::controlplane;

template <>
struct JsonRecord<cp::CredentialFromKestroCloud> {
  using C = cp::CredentialFromKestroCloud;
  static constexpr std::string_view expecting = "struct CredentialFromKestroCloud";
  static constexpr auto fields =
      std::make_tuple(required("name", &C::name), optional("value", &C::value));
};

template <>
struct JsonRecord<cp::CredentialsResponseJson> {
  using R = cp::CredentialsResponseJson;
  static constexpr std::string_view expecting = "struct CredentialsResponseJson";
  // The chain may be left out of the array form as well.
  static constexpr auto fields =
      std::make_tuple(required("version", &R::version), required("credentials", &R::credentials),
                      null_as_default("authorization_chain", &R::authorization_chain));
};

template <>
struct JsonRecord<cp::UnvalidatedCloudAccessToken> {
  using T = cp::UnvalidatedCloudAccessToken;
  static constexpr std::string_view expecting = "struct UnvalidatedCloudAccessToken";
  static constexpr auto fields =
      std::make_tuple(required("accessToken", &T::access_token),
                      required("tokenType", &T::token_type), required("expiresIn", &T::expires_in));
};

template <>
struct JsonRecord<cp::AgentControllerTokenResponse> {
  using T = cp::AgentControllerTokenResponse;
  static constexpr std::string_view expecting = "struct AgentControllerTokenResponse";
  static constexpr auto fields = std::make_tuple(optional("token", &T::token));
};

template <>
struct JsonRecord<cp::FileCloudAccessToken> {
  using T = cp::FileCloudAccessToken;
  static constexpr std::string_view expecting = "struct FileCloudAccessToken";
  static constexpr auto fields =
      std::make_tuple(required("version", &T::version), required("accessToken", &T::access_token),
                      required("tokenType", &T::token_type), required("expiresIn", &T::expires_in));
};

template <>
struct JsonRecord<cp::Claims> {
  using T = cp::Claims;
  static constexpr std::string_view expecting = "struct Claims";
  static constexpr auto fields =
      std::make_tuple(optional("aud", &T::aud), required("iss", &T::iss),
                      required("tenant", &T::tenant), required("exp", &T::exp));
};

template <>
struct JsonRecord<cp::KestroIdpTokenClaims> {
  using T = cp::KestroIdpTokenClaims;
  static constexpr std::string_view expecting = "struct KestroIdpTokenClaims";
  // The expiry may be left out of the array form too.
  static constexpr auto fields =
      std::make_tuple(required("iss", &T::iss), null_as_default("exp", &T::exp));
};

template <>
struct JsonRecord<cp::OpenIdConfiguration> {
  using T = cp::OpenIdConfiguration;
  static constexpr std::string_view expecting = "struct OpenIdConfiguration";
  static constexpr auto fields = std::make_tuple(optional("jwks_uri", &T::jwks_uri));
};

}  // namespace kestro::json
