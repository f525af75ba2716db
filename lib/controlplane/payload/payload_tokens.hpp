#pragma once
// The token and discovery payloads: the Agent Controller's token reply, the shared token file
// and its entries, the claims of control-plane and identity-provider tokens, and the OpenID
// discovery document. Readers check kinds and presence only; the token sources check values.

#include <cstdint>
#include <map>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>

#include "json/error.hpp"
#include "json/value.hpp"
#include "json/record.hpp"

namespace kestro::controlplane {

// What a token-file entry must hold to be used.
inline constexpr uint32_t kSupportedTokenFileVersion = 1;
inline constexpr std::string_view kExpectedTokenType = "Bearer";
// Three groups of base64url characters joined by dots; the third may be empty.
inline constexpr std::string_view kJwtPattern =
    "^[A-Za-z0-9_-]+\\.[A-Za-z0-9_-]+\\.[A-Za-z0-9_-]*$";

// Whether `text` matches `kJwtPattern`.
bool matches_jwt_pattern(std::string_view text) noexcept;

// The token inside an Agent Controller reply ("struct UnvalidatedCloudAccessToken").
struct UnvalidatedCloudAccessToken {
  std::string access_token;  // accessToken: a compact JWT, a secret
  std::string token_type;    // tokenType: kept as sent
  int64_t expires_in = 0;    // expiresIn: seconds from receipt
  friend bool operator==(const UnvalidatedCloudAccessToken&,
                         const UnvalidatedCloudAccessToken&) = default;
};

struct AgentControllerTokenResponse {
  std::optional<UnvalidatedCloudAccessToken> token;  // absent or null: no token
  friend bool operator==(const AgentControllerTokenResponse&,
                         const AgentControllerTokenResponse&) = default;

  // Reads a reply body, its bytes taken as UTF-8 with each ill-formed sequence read as U+FFFD.
  static Result<AgentControllerTokenResponse> deserialize(std::string_view bytes);
};

// One token-file entry ("struct FileCloudAccessToken").
struct FileCloudAccessToken {
  uint32_t version = 0;      // must be kSupportedTokenFileVersion to be used
  std::string access_token;  // accessToken: a secret
  std::string token_type;    // tokenType: must be kExpectedTokenType to be used
  int64_t expires_in = 0;    // expiresIn
  friend bool operator==(const FileCloudAccessToken&, const FileCloudAccessToken&) = default;

  static Result<FileCloudAccessToken> deserialize(std::string_view text);
};

// The token file: entries by tenant identifier.
using TokenFileEntries = std::map<std::string, FileCloudAccessToken, std::less<>>;

// Reads a whole token file: one object of entries; a tenant named twice fails the whole file
// with "duplicate key '<tenant>'". The errors of these three token readers quote no string
// value.
Result<TokenFileEntries> read_token_file(std::string_view bytes);

// The JSON Schema of a token-file entry.
json::JsonValue file_cloud_access_token_schema();

// The claims of a control-plane access token.
struct Claims {
  std::optional<std::string> aud;  // a single string; an array fails
  std::string iss;
  std::string tenant;
  int64_t exp = 0;
  friend bool operator==(const Claims&, const Claims&) = default;

  static Result<Claims> deserialize(std::string_view bytes);
};

// The claims of the identity provider's access token.
struct KestroIdpTokenClaims {
  std::string iss;
  std::optional<int64_t> exp;
  friend bool operator==(const KestroIdpTokenClaims&, const KestroIdpTokenClaims&) = default;

  static Result<KestroIdpTokenClaims> deserialize(std::string_view bytes);
};

// The OpenID discovery document; every other member is skipped.
struct OpenIdConfiguration {
  std::optional<std::string> jwks_uri;
  friend bool operator==(const OpenIdConfiguration&, const OpenIdConfiguration&) = default;

  static Result<OpenIdConfiguration> deserialize(std::string_view bytes);
};

// Diagnostic texts; access tokens are shown as <redacted>.
std::ostream& operator<<(std::ostream& os, const UnvalidatedCloudAccessToken& v);
std::ostream& operator<<(std::ostream& os, const AgentControllerTokenResponse& v);
std::ostream& operator<<(std::ostream& os, const FileCloudAccessToken& v);
std::ostream& operator<<(std::ostream& os, const Claims& v);
std::ostream& operator<<(std::ostream& os, const KestroIdpTokenClaims& v);
std::ostream& operator<<(std::ostream& os, const OpenIdConfiguration& v);

}  // namespace kestro::controlplane

// The reading tables of these records on the json record framework (`read_secret_payload<T>`
// reads one of them on its own).
namespace kestro {

template <>
struct json::JsonRecord<controlplane::UnvalidatedCloudAccessToken> {
  using T = controlplane::UnvalidatedCloudAccessToken;
  static constexpr std::string_view expecting = "struct UnvalidatedCloudAccessToken";
  static constexpr auto fields =
      std::make_tuple(required("accessToken", &T::access_token),
                      required("tokenType", &T::token_type), required("expiresIn", &T::expires_in));
};

template <>
struct json::JsonRecord<controlplane::AgentControllerTokenResponse> {
  using T = controlplane::AgentControllerTokenResponse;
  static constexpr std::string_view expecting = "struct AgentControllerTokenResponse";
  static constexpr auto fields = std::make_tuple(optional("token", &T::token));
};

template <>
struct json::JsonRecord<controlplane::FileCloudAccessToken> {
  using T = controlplane::FileCloudAccessToken;
  static constexpr std::string_view expecting = "struct FileCloudAccessToken";
  static constexpr auto fields =
      std::make_tuple(required("version", &T::version), required("accessToken", &T::access_token),
                      required("tokenType", &T::token_type), required("expiresIn", &T::expires_in));
};

template <>
struct json::JsonRecord<controlplane::Claims> {
  using T = controlplane::Claims;
  static constexpr std::string_view expecting = "struct Claims";
  static constexpr auto fields =
      std::make_tuple(optional("aud", &T::aud), required("iss", &T::iss),
                      required("tenant", &T::tenant), required("exp", &T::exp));
};

template <>
struct json::JsonRecord<controlplane::KestroIdpTokenClaims> {
  using T = controlplane::KestroIdpTokenClaims;
  static constexpr std::string_view expecting = "struct KestroIdpTokenClaims";
  // The expiry may be left out of the array form too.
  static constexpr auto fields =
      std::make_tuple(required("iss", &T::iss), null_as_default("exp", &T::exp));
};

template <>
struct json::JsonRecord<controlplane::OpenIdConfiguration> {
  using T = controlplane::OpenIdConfiguration;
  static constexpr std::string_view expecting = "struct OpenIdConfiguration";
  static constexpr auto fields = std::make_tuple(optional("jwks_uri", &T::jwks_uri));
};

}  // namespace kestro
