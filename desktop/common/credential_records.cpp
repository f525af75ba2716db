#include "desktop/common/credential_records.hpp"

#include "controlplane/payload/payload_reading.hpp"
#include "types/client_id.hpp"

namespace kestro::json {

// `StoredCredentials`: one key, the case name, whose value is the record.
template <>
struct JsonRead<desktop::StoredCredentials> {
  static constexpr VariantName names[] = {{"Separate", 0}, {"KestroIdpBrokered", 1}};
  static constexpr VariantShape shapes[] = {VariantShape::newtype, VariantShape::newtype};
  static constexpr VariantTable table{"enum StoredCredentials", names, 2, shapes};
  template <class Source>
  static bool read(Source& src, desktop::StoredCredentials& out) {
    size_t variant = 0;
    return read_externally_tagged(src, table, variant, [&](size_t v, auto& payload) {
      if (v == 0) {
        return JsonRead<desktop::SeparateStoredCredentials>::read(payload, out.value.emplace<0>());
      }
      return JsonRead<desktop::KestroIdpBrokeredStoredCredentials>::read(payload,
                                                                         out.value.emplace<1>());
    });
  }
};

}  // namespace kestro::json

namespace kestro::desktop {

StoredCredentials to_stored(const KestroIdpBrokeredCredentials& c) {
  StoredCredentials out;
  out.value.emplace<KestroIdpBrokeredStoredCredentials>(KestroIdpBrokeredStoredCredentials{
      c.oauth_client_id, c.stack_domain, c.access_token,
      format_rfc3339(c.expires_at, UtcSuffix::NumericOffset), c.refresh_token});
  return out;
}

std::optional<SystemTime> stored_instant(std::string_view text) {
  auto parsed = parse_rfc3339(text);
  if (!parsed) return std::nullopt;
  return *parsed;
}

Result<types::Tenancy> tenancy_of(const KestroIdpBrokeredStoredCredentials& c) {
  auto parsed = types::parse_client_id_and_tenancy(c.oauth_client_id, c.stack_domain);
  if (!parsed) return pass_error(parsed);
  return std::move(parsed->tenancy);
}

std::string to_json_text(const KestroIdpBrokeredCredentials& c) { return json::to_json_text(c); }
std::string to_json_text(const SeparateCredentials& c) { return json::to_json_text(c); }
std::string to_json_text(const EncryptedJsonEnvelope& e) { return json::to_json_text(e); }

std::string to_json_text(const StoredCredentials& c) {
  std::string out;
  json::JsonWriter w(out, json::NumberForm::standard);
  w.begin_object();
  if (const auto* separate = std::get_if<SeparateStoredCredentials>(&c.value)) {
    w.key("Separate");
    json::write_json(w, *separate);
  } else {
    w.key("KestroIdpBrokered");
    json::write_json(w, std::get<KestroIdpBrokeredStoredCredentials>(c.value));
  }
  w.end_object();
  return out;
}

namespace {

// A whole text as one T, every error positioned (a top-level data error has no enclosing record
// to place it). The records hold tokens: the error quotes no string value.
template <class T>
Result<T> read_whole(std::string_view text) {
  json::JsonTextReader reader(text);
  json::TextSource src(reader);
  T out{};
  if (!json::JsonRead<T>::read(src, out) || !reader.finish()) {
    reader.position_here();
    return fail(json::JsonError::read,
                controlplane::mask_quoted_strings(reader.take_error().to_string()));
  }
  return out;
}

}  // namespace

Result<StoredCredentials> read_stored_credentials(std::string_view text) {
  return read_whole<StoredCredentials>(text);
}
Result<EncryptedJsonEnvelope> read_encrypted_envelope(std::string_view text) {
  return read_whole<EncryptedJsonEnvelope>(text);
}

}  // namespace kestro::desktop
