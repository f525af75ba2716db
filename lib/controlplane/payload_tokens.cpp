// Readers of the token payloads on the generic JSON value (members by name, kinds checked).

#include "controlplane/payload_tokens.hpp"

#include <fmt/format.h>

namespace kestro::controlplane {
namespace {

bool is_base64url(char c) noexcept {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' ||
         c == '-';
}

std::unexpected<json::JsonReadError> bad(std::string message) {
  json::JsonReadError e;
  e.message = std::move(message);
  return std::unexpected(std::move(e));
}

json::JsonResult<const json::JsonObject*> object_of(const json::JsonValue& v, std::string_view what) {
  if (const auto* o = v.as_object()) return o;
  return bad(fmt::format("invalid type: expected {}", what));
}

json::JsonResult<std::string> string_member(const json::JsonObject& o, std::string_view key) {
  auto it = o.find(key);
  if (it == o.end()) return bad(fmt::format("missing field `{}`", key));
  if (const auto* s = it->second.as_string()) return *s;
  return bad(fmt::format("invalid type for `{}`: expected a string", key));
}

json::JsonResult<std::optional<std::string>> optional_string(const json::JsonObject& o, std::string_view key) {
  auto it = o.find(key);
  if (it == o.end() || it->second.is_null()) return std::optional<std::string>();
  if (const auto* s = it->second.as_string()) return std::optional<std::string>(*s);
  return bad(fmt::format("invalid type for `{}`: expected a string", key));
}

json::JsonResult<std::optional<int64_t>> optional_i64(const json::JsonObject& o, std::string_view key) {
  auto it = o.find(key);
  if (it == o.end() || it->second.is_null()) return std::optional<int64_t>();
  const auto* n = it->second.as_number();
  if (auto v = n ? n->as_i64() : std::nullopt) return v;
  return bad(fmt::format("invalid type for `{}`: expected i64", key));
}

json::JsonResult<int64_t> i64_member(const json::JsonObject& o, std::string_view key) {
  auto v = optional_i64(o, key);
  if (!v) return std::unexpected(v.error());
  if (!*v) return bad(fmt::format("missing field `{}`", key));
  return **v;
}

json::JsonResult<UnvalidatedCloudAccessToken> unvalidated(const json::JsonValue& v) {
  auto o = object_of(v, "struct UnvalidatedCloudAccessToken");
  if (!o) return std::unexpected(o.error());
  auto token = string_member(**o, "accessToken");
  auto type = string_member(**o, "tokenType");
  auto in = i64_member(**o, "expiresIn");
  if (!token) return std::unexpected(token.error());
  if (!type) return std::unexpected(type.error());
  if (!in) return std::unexpected(in.error());
  return UnvalidatedCloudAccessToken{*token, *type, *in};
}

json::JsonResult<FileCloudAccessToken> file_entry(const json::JsonValue& v) {
  auto o = object_of(v, "struct FileCloudAccessToken");
  if (!o) return std::unexpected(o.error());
  auto version = i64_member(**o, "version");
  if (!version) return std::unexpected(version.error());
  if (*version < 0 || *version > 0xffffffffll) return bad("invalid value for `version`: expected u32");
  auto token = unvalidated(v);
  if (!token) return std::unexpected(token.error());
  return FileCloudAccessToken{static_cast<uint32_t>(*version), token->access_token,
                              token->token_type, token->expires_in};
}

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

json::JsonResult<AgentControllerTokenResponse> AgentControllerTokenResponse::deserialize(
    std::string_view bytes) {
  auto v = json::parse_json_value(bytes);
  if (!v) return std::unexpected(v.error());
  auto o = object_of(*v, "struct AgentControllerTokenResponse");
  if (!o) return std::unexpected(o.error());
  AgentControllerTokenResponse out;
  auto it = (*o)->find("token");
  if (it != (*o)->end() && !it->second.is_null()) {
    auto token = unvalidated(it->second);
    if (!token) return std::unexpected(token.error());
    out.token = std::move(*token);
  }
  return out;
}

json::JsonResult<FileCloudAccessToken> FileCloudAccessToken::deserialize(std::string_view text) {
  auto v = json::parse_json_value(text);
  if (!v) return std::unexpected(v.error());
  return file_entry(*v);
}

json::JsonResult<TokenFileEntries> read_token_file(std::string_view bytes) {
  auto v = json::parse_json_value(bytes);
  if (!v) return std::unexpected(v.error());
  auto o = object_of(*v, "a map");
  if (!o) return std::unexpected(o.error());
  TokenFileEntries out;
  for (const auto& [tenant, entry] : **o) {
    auto e = file_entry(entry);
    if (!e) return std::unexpected(e.error());
    out.emplace(tenant, std::move(*e));
  }
  return out;
}

json::JsonResult<Claims> Claims::deserialize(std::string_view bytes) {
  auto v = json::parse_json_value(bytes);
  if (!v) return std::unexpected(v.error());
  auto o = object_of(*v, "struct Claims");
  if (!o) return std::unexpected(o.error());
  auto aud = optional_string(**o, "aud");
  auto iss = string_member(**o, "iss");
  auto tenant = string_member(**o, "tenant");
  auto exp = i64_member(**o, "exp");
  if (!aud) return std::unexpected(aud.error());
  if (!iss) return std::unexpected(iss.error());
  if (!tenant) return std::unexpected(tenant.error());
  if (!exp) return std::unexpected(exp.error());
  return Claims{*aud, *iss, *tenant, *exp};
}

json::JsonResult<KestroIdpTokenClaims> KestroIdpTokenClaims::deserialize(std::string_view bytes) {
  auto v = json::parse_json_value(bytes);
  if (!v) return std::unexpected(v.error());
  auto o = object_of(*v, "struct KestroIdpTokenClaims");
  if (!o) return std::unexpected(o.error());
  auto iss = string_member(**o, "iss");
  auto exp = optional_i64(**o, "exp");
  if (!iss) return std::unexpected(iss.error());
  if (!exp) return std::unexpected(exp.error());
  return KestroIdpTokenClaims{*iss, *exp};
}

json::JsonResult<OpenIdConfiguration> OpenIdConfiguration::deserialize(std::string_view bytes) {
  auto v = json::parse_json_value(bytes);
  if (!v) return std::unexpected(v.error());
  auto o = object_of(*v, "struct OpenIdConfiguration");
  if (!o) return std::unexpected(o.error());
  auto uri = optional_string(**o, "jwks_uri");
  if (!uri) return std::unexpected(uri.error());
  return OpenIdConfiguration{*uri};
}

json::JsonValue file_cloud_access_token_schema() { return json::JsonValue(); }

std::ostream& operator<<(std::ostream& os, const UnvalidatedCloudAccessToken& v) {
  return os << "UnvalidatedCloudAccessToken { access_token: <redacted>, token_type: " << v.token_type << " }";
}
std::ostream& operator<<(std::ostream& os, const AgentControllerTokenResponse& v) {
  os << "AgentControllerTokenResponse { token: ";
  if (v.token) return os << *v.token << " }";
  return os << "None }";
}
std::ostream& operator<<(std::ostream& os, const FileCloudAccessToken& v) {
  return os << "FileCloudAccessToken { version: " << v.version << ", access_token: <redacted> }";
}
std::ostream& operator<<(std::ostream& os, const Claims& v) {
  return os << "Claims { iss: " << v.iss << ", tenant: " << v.tenant << ", exp: " << v.exp << " }";
}
std::ostream& operator<<(std::ostream& os, const KestroIdpTokenClaims& v) {
  return os << "KestroIdpTokenClaims { iss: " << v.iss << " }";
}
std::ostream& operator<<(std::ostream& os, const OpenIdConfiguration& v) {
  return os << "OpenIdConfiguration { jwks_uri: " << v.jwks_uri.value_or("None") << " }";
}

}  // namespace kestro::controlplane
