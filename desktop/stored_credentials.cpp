#include "desktop/stored_credentials.hpp"

#include "json/record.hpp"
#include "json/record_writer.hpp"
#include "json/writer.hpp"

namespace kestro::json {

namespace d = kestro::desktop;

template <>
struct JsonRecord<d::KestroIdpBrokeredStoredCredentials> {
  using T = d::KestroIdpBrokeredStoredCredentials;
  static constexpr std::string_view expecting = "struct KestroIdpBrokeredStoredCredentials";
  static constexpr auto fields = std::make_tuple(
      required("oauth_client_id", &T::oauth_client_id), required("stack_domain", &T::stack_domain),
      required("access_token", &T::access_token), required("expires_at", &T::expires_at),
      required("refresh_token", &T::refresh_token));
};

template <>
struct JsonRecord<d::SeparateStoredCredentials> {
  using T = d::SeparateStoredCredentials;
  static constexpr std::string_view expecting = "struct SeparateStoredCredentials";
  static constexpr auto fields = std::make_tuple(
      required("client_id", &T::client_id), optional("resource_set_id", &T::resource_set_id),
      required("stack_domain", &T::stack_domain), required("oauth_client_id", &T::oauth_client_id),
      optional("oauth_client_secret", &T::oauth_client_secret),
      required("user_idp_issuer_url", &T::user_idp_issuer_url),
      required("user_access_token", &T::user_access_token),
      optional("user_refresh_token", &T::user_refresh_token),
      required("user_expires_at", &T::user_expires_at),
      required("kestro_access_token", &T::kestro_access_token),
      optional("kestro_refresh_token", &T::kestro_refresh_token),
      required("kestro_expires_at", &T::kestro_expires_at));
};

template <>
struct JsonRead<d::StoredCredentials> {
  static constexpr VariantName names[] = {{"Separate", 0}, {"KestroIdpBrokered", 1}};
  static constexpr VariantShape shapes[] = {VariantShape::newtype, VariantShape::newtype};
  static constexpr VariantTable table{"enum StoredCredentials", names, 2, shapes};
  template <class Source>
  static bool read(Source& src, d::StoredCredentials& out) {
    size_t variant = 0;
    return read_externally_tagged(src, table, variant, [&](size_t v, auto& payload) {
      if (v == 0) {
        return JsonRead<d::SeparateStoredCredentials>::read(payload, out.value.emplace<0>());
      }
      return JsonRead<d::KestroIdpBrokeredStoredCredentials>::read(payload,
                                                                   out.value.emplace<1>());
    });
  }
};

}  // namespace kestro::json

namespace kestro::desktop {

std::string stored_credentials_to_json(const StoredCredentials& credentials) {
  std::string out;
  json::JsonWriter writer(out);
  writer.begin_object();
  if (const auto* brokered = std::get_if<KestroIdpBrokeredStoredCredentials>(&credentials.value)) {
    writer.key("KestroIdpBrokered");
    json::write_json(writer, *brokered);
  } else {
    writer.key("Separate");
    json::write_json(writer, std::get<SeparateStoredCredentials>(credentials.value));
  }
  writer.end_object();
  return out;
}

Result<StoredCredentials> stored_credentials_from_json(std::string_view text) {
  auto read = json::read_json<StoredCredentials>(text);
  if (!read) return std::unexpected(read.error().to_error());
  return std::move(*read);
}

std::ostream& operator<<(std::ostream& os, const StoredCredentials& credentials) {
  if (const auto* b = std::get_if<KestroIdpBrokeredStoredCredentials>(&credentials.value)) {
    return os << "KestroIdpBrokered(KestroIdpBrokeredStoredCredentials { oauth_client_id: \""
              << b->oauth_client_id << "\", stack_domain: \"" << b->stack_domain
              << "\", access_token: \"<redacted>\", expires_at: \"" << b->expires_at
              << "\", refresh_token: \"<redacted>\" })";
  }
  const auto& s = std::get<SeparateStoredCredentials>(credentials.value);
  return os << "Separate(SeparateStoredCredentials { client_id: \"" << s.client_id
            << "\", stack_domain: \"" << s.stack_domain << "\", .. })";
}

}  // namespace kestro::desktop
