#include "controlplane/payload/payload_credentials.hpp"

#include <variant>

#include "base/debug_record.hpp"
#include "controlplane/payload/payload_reading.hpp"
#include "json/writer.hpp"

namespace kestro::controlplane {

Result<CredentialsResponseJson> CredentialsResponseJson::deserialize(std::string_view text) {
  return read_secret_payload<CredentialsResponseJson>(text);
}

std::ostream& operator<<(std::ostream& os, const CredentialFromKestroCloud& v) {
  std::optional<DebugSecret> value;
  if (v.value) value = DebugSecret{*v.value};
  return DebugRecord(os, "CredentialFromKestroCloud")
      .field("name", v.name)
      .field("value", value)
      .end();
}

std::ostream& operator<<(std::ostream& os, const CredentialsResponseJson& v) {
  return DebugRecord(os, "CredentialsResponseJson")
      .field("version", v.version)
      .field("credentials", v.credentials)
      .field("authorization_chain", v.authorization_chain)
      .end();
}

json::JsonValue serialize(const types::CollectedHttpData& data) {
  json::JsonObject object;
  object.emplace("type", types::json_name(data.type));
  object.emplace("path", data.path.text());
  object.emplace("value", data.value ? json::JsonValue(*data.value) : json::JsonValue());
  return object;
}

json::JsonValue serialize(const directive::CsrCollectResponse& csr) {
  json::JsonObject object;
  object.emplace("type", "pkcs10");
  object.emplace("value", csr.value);
  return object;
}

std::string build_credentials_request(std::string_view directive_id, std::vector<std::string> names,
                                      std::span<const directive::CollectResponse> collected) {
  json::JsonObject request;
  request.emplace("version", kCredentialsRequestVersion);
  request.emplace("directiveId", directive_id);
  json::JsonArray credentials;
  credentials.reserve(names.size());
  for (std::string& name : names) credentials.emplace_back(std::move(name));
  request.emplace("credentials", std::move(credentials));
  if (!collected.empty()) {
    json::JsonArray collection;
    collection.reserve(collected.size());
    for (const directive::CollectResponse& item : collected)
      collection.push_back(std::visit([](const auto& kind) { return serialize(kind); }, item.kind));
    request.emplace("collection", std::move(collection));
  }
  return json::to_compact_json(request, json::NumberForm::standard);
}

}  // namespace kestro::controlplane
