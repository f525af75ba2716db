#include "controlplane/payload/payload_tokens.hpp"

#include <fmt/format.h>

#include "base/debug_record.hpp"
#include "base/unicode.hpp"
#include "controlplane/payload/payload_reading.hpp"

namespace kestro::controlplane {
namespace {

bool is_base64url(char c) noexcept {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' ||
         c == '-';
}

// The token file: an object of entries keyed by tenant.
struct TokenFileReader {
  template <class Source>
  static bool read(Source& src, TokenFileEntries& out) {
    out.clear();
    return src.read_map("a map", [&](std::string_view tenant, auto& value) {
      FileCloudAccessToken entry;
      if (!json::JsonRead<FileCloudAccessToken>::read(value, entry)) return false;
      if (out.contains(tenant)) return value.fail_data(fmt::format("duplicate key '{}'", tenant));
      out.emplace(std::string(tenant), std::move(entry));
      return true;
    });
  }
};

}  // namespace

bool matches_jwt_pattern(std::string_view text) noexcept {
  size_t group = 0, length = 0;
  for (char c : text) {
    if (c == '.') {
      if (length == 0 || group == 2) return false;
      ++group;
      length = 0;
    } else if (is_base64url(c)) {
      ++length;
    } else {
      return false;
    }
  }
  return group == 2;
}

Result<AgentControllerTokenResponse> AgentControllerTokenResponse::deserialize(
    std::string_view bytes) {
  if (unicode::is_valid_utf8(bytes)) {
    return read_secret_payload<AgentControllerTokenResponse>(bytes);
  }
  return read_secret_payload<AgentControllerTokenResponse>(unicode::to_valid_utf8_lossy(bytes));
}

Result<FileCloudAccessToken> FileCloudAccessToken::deserialize(std::string_view text) {
  return read_secret_payload<FileCloudAccessToken>(text);
}

Result<TokenFileEntries> read_token_file(std::string_view bytes) {
  return read_secret_payload<TokenFileEntries, TokenFileReader>(bytes);
}

Result<Claims> Claims::deserialize(std::string_view bytes) {
  return json::read_json<Claims>(bytes);
}

Result<KestroIdpTokenClaims> KestroIdpTokenClaims::deserialize(std::string_view bytes) {
  return json::read_json<KestroIdpTokenClaims>(bytes);
}

Result<OpenIdConfiguration> OpenIdConfiguration::deserialize(std::string_view bytes) {
  return json::read_json<OpenIdConfiguration>(bytes);
}

json::JsonValue file_cloud_access_token_schema() {
  using json::JsonArray;
  using json::JsonObject;
  JsonObject version{
      {"type", "integer"},
      {"format", "uint32"},
      {"description",
       "Must equal [`SUPPORTED_TOKEN_FILE_VERSION`]; any other value is\nrejected by "
       "[`FileCloudAccessToken::load_all_from_file`]."},
      {"const", uint64_t{kSupportedTokenFileVersion}},
  };
  JsonObject access_token{{"type", "string"}, {"pattern", kJwtPattern}};
  JsonObject token_type{
      {"type", "string"},
      {"description",
       "Must equal [`EXPECTED_TOKEN_TYPE`]; any other value is rejected by\n"
       "[`FileCloudAccessToken::load_all_from_file`]."},
      {"const", kExpectedTokenType},
  };
  JsonObject expires_in{{"type", "integer"}, {"format", "int64"}};
  JsonObject properties{{"version", std::move(version)},
                        {"accessToken", std::move(access_token)},
                        {"tokenType", std::move(token_type)},
                        {"expiresIn", std::move(expires_in)}};
  return JsonObject{{"title", "FileCloudAccessToken"},
                    {"type", "object"},
                    {"required", JsonArray{"accessToken", "expiresIn", "tokenType", "version"}},
                    {"properties", std::move(properties)}};
}

std::ostream& operator<<(std::ostream& os, const UnvalidatedCloudAccessToken& v) {
  return DebugRecord(os, "UnvalidatedCloudAccessToken")
      .field("access_token", DebugSecret{v.access_token})
      .field("token_type", v.token_type)
      .field("expires_in", v.expires_in)
      .end();
}

std::ostream& operator<<(std::ostream& os, const AgentControllerTokenResponse& v) {
  return DebugRecord(os, "AgentControllerTokenResponse").field("token", v.token).end();
}

std::ostream& operator<<(std::ostream& os, const FileCloudAccessToken& v) {
  return DebugRecord(os, "FileCloudAccessToken")
      .field("version", v.version)
      .field("access_token", DebugSecret{v.access_token})
      .field("token_type", v.token_type)
      .field("expires_in", v.expires_in)
      .end();
}

std::ostream& operator<<(std::ostream& os, const Claims& v) {
  return DebugRecord(os, "Claims")
      .field("aud", v.aud)
      .field("iss", v.iss)
      .field("tenant", v.tenant)
      .field("exp", v.exp)
      .end();
}

std::ostream& operator<<(std::ostream& os, const KestroIdpTokenClaims& v) {
  return DebugRecord(os, "KestroIdpTokenClaims").field("iss", v.iss).field("exp", v.exp).end();
}

std::ostream& operator<<(std::ostream& os, const OpenIdConfiguration& v) {
  return DebugRecord(os, "OpenIdConfiguration").field("jwks_uri", v.jwks_uri).end();
}

}  // namespace kestro::controlplane
