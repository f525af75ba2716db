#include "types/net_collect_value.hpp"

#include <fmt/format.h>

#include "base/ascii.hpp"
#include "json/writer.hpp"
#include "aws/authorization.hpp"
#include "types/overloaded.hpp"
#include "types/types_error.hpp"

namespace kestro::types {

std::optional<std::string> json_value_at_path(const json::JsonValue& value, const HttpPath& path) {
  const json::JsonValue* current = &value;
  for (const std::string& segment : path.segments) {
    const json::JsonObject* object = current->as_object();
    if (object == nullptr) return std::nullopt;
    auto it = object->find(segment);
    if (it == object->end()) return std::nullopt;
    current = &it->second;
  }
  if (current->is_null()) return std::nullopt;
  if (std::optional<std::string_view> text = current->as_string()) return std::string(*text);
  return json::to_compact_json(*current, json::NumberForm::standard);
}

Result<std::string> collect_identity_value(const HttpPath& path, std::string_view text) {
  auto document = json::parse_json_value(text);
  if (!document) {
    return fail(TypesError::Collect, "Couldn't parse JSON string: " + document.error().message());
  }
  auto found = json_value_at_path(*document, path);
  if (!found) {
    return fail(TypesError::Collect, fmt::format("Couldn't find {} in JSON", path.text()));
  }
  return std::move(*found);
}

Result<std::string> collect_header_text(std::string_view name, const http::HeaderMap& headers) {
  // A name that cannot be a header name is simply not found.
  const http::HeaderEntry* entry = http::is_token(name) ? headers.find(name) : nullptr;
  if (entry == nullptr) {
    return fail(TypesError::Collect, fmt::format("Header {} not found in response", name));
  }
  if (!ascii::is_visible_or_blank(entry->value)) {
    return fail(TypesError::Collect, fmt::format("Error converting header {} to string: {}", name,
                                                 "failed to convert header to a str"));
  }
  return entry->value;
}

Result<std::string> collect_non_identity_value(const NonIdentityHttpCollectRequest& request,
                                               const http::HeaderMap& headers,
                                               std::string_view body) {
  return std::visit(
      Overloaded{[&](const HeaderAsText& r) { return collect_header_text(r.name, headers); },
                 [&](const HeaderAsAWSSignatureV4AccessKeyId& r) -> Result<std::string> {
                   auto text = collect_header_text(r.name, headers);
                   if (!text) return text;
                   return aws::access_key_id_from_authorization(*text);
                 },
                 [&](const BodyAsJson& r) -> Result<std::string> {
                   auto value = collect_identity_value(r.path, body);
                   if (!value) return std::unexpected(collecting_path_error(r.path, value.error()));
                   return value;
                 }},
      request);
}

Error collecting_path_error(const HttpPath& path, const Error& inner) {
  return Error(TypesError::Collect, fmt::format("Error collecting path {} from JSON body: {}",
                                                path.text(), inner.message()));
}

}  // namespace kestro::types
