#pragma once
// The user's credential sets as the login hands them to the credential daemon (message form) and
// as the credential store keeps them (stored form), with their JSON forms.
//
// `KestroIdpBrokeredCredentials` is the set a browser login produces; `SeparateCredentials` is
// the legacy set, still read but never stored. The stored form keeps every value as text; the
// message form's expiry is an instant, written as RFC 3339 in UTC with "Z", and stored as RFC 3339
// with "+00:00". Every record reads from an object (unknown keys skipped, a key given twice
// refused) or from an array of its values in field order.
//
// These records hold tokens: they have no diagnostic rendering, and nothing logs them.

#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "base/clock.hpp"
#include "base/error.hpp"
#include "desktop/common/json_forms.hpp"
#include "json/error.hpp"
#include "json/record.hpp"
#include "json/record_writer.hpp"
#include "types/tenancy.hpp"

namespace kestro::desktop {

struct KestroIdpBrokeredCredentials {
  std::string oauth_client_id;
  std::string stack_domain;
  std::string access_token;
  SystemTime expires_at{};
  std::string refresh_token;
  friend bool operator==(const KestroIdpBrokeredCredentials&,
                         const KestroIdpBrokeredCredentials&) = default;
};

struct SeparateCredentials {
  std::string client_id;
  std::optional<std::string> resource_set_id;
  std::string stack_domain;
  std::string oauth_client_id;
  std::optional<std::string> oauth_client_secret;
  std::string user_idp_issuer_url;
  std::string user_access_token;
  std::optional<std::string> user_refresh_token;
  std::string user_expires_at;
  std::string kestro_access_token;
  std::optional<std::string> kestro_refresh_token;
  std::string kestro_expires_at;
  friend bool operator==(const SeparateCredentials&, const SeparateCredentials&) = default;
};

struct KestroIdpBrokeredStoredCredentials {
  std::string oauth_client_id;
  std::string stack_domain;
  std::string access_token;
  std::string expires_at;  // RFC 3339 text, interpreted by its readers
  std::string refresh_token;
  friend bool operator==(const KestroIdpBrokeredStoredCredentials&,
                         const KestroIdpBrokeredStoredCredentials&) = default;
};

// The stored legacy set: the same fields as the message form.
struct SeparateStoredCredentials : SeparateCredentials {
  friend bool operator==(const SeparateStoredCredentials&,
                         const SeparateStoredCredentials&) = default;
};

// The one value a credential store holds: `Separate` (index 0) or `KestroIdpBrokered` (1).
struct StoredCredentials {
  std::variant<SeparateStoredCredentials, KestroIdpBrokeredStoredCredentials> value;
  friend bool operator==(const StoredCredentials&, const StoredCredentials&) = default;
};

// The whole content of the credential file.
struct EncryptedJsonEnvelope {
  std::string key_id;
  std::string protected_;  // JSON key "protected": the encrypted credentials in base64
  friend bool operator==(const EncryptedJsonEnvelope&, const EncryptedJsonEnvelope&) = default;
};

// The stored form of a new set (expiry as RFC 3339 with "+00:00").
StoredCredentials to_stored(const KestroIdpBrokeredCredentials& credentials);

// The expiry instant of a stored text, or nothing when it does not parse.
std::optional<SystemTime> stored_instant(std::string_view rfc3339_text);

// The tenancy of a brokered set: the tenant id taken from its login client id
// ("kestro:<stack>:<tenant>:..."), and its stack domain.
Result<types::Tenancy> tenancy_of(const KestroIdpBrokeredStoredCredentials& credentials);

// Compact JSON texts.
std::string to_json_text(const KestroIdpBrokeredCredentials& credentials);
std::string to_json_text(const SeparateCredentials& credentials);
std::string to_json_text(const StoredCredentials& credentials);
std::string to_json_text(const EncryptedJsonEnvelope& envelope);

Result<StoredCredentials> read_stored_credentials(std::string_view text);
Result<EncryptedJsonEnvelope> read_encrypted_envelope(std::string_view text);

}  // namespace kestro::desktop

namespace kestro::json {

template <>
struct JsonRecord<desktop::KestroIdpBrokeredCredentials> {
  using T = desktop::KestroIdpBrokeredCredentials;
  static constexpr std::string_view expecting = "struct KestroIdpBrokeredCredentials";
  static constexpr auto fields = std::make_tuple(
      required("oauth_client_id", &T::oauth_client_id), required("stack_domain", &T::stack_domain),
      required("access_token", &T::access_token),
      required<desktop::DateTimeReader>("expires_at", &T::expires_at),
      required("refresh_token", &T::refresh_token));
};
template <>
struct JsonWrite<desktop::KestroIdpBrokeredCredentials> {
  static void write(JsonWriter& w, const desktop::KestroIdpBrokeredCredentials& c) {
    w.begin_object();
    w.key("oauth_client_id").string(c.oauth_client_id);
    w.key("stack_domain").string(c.stack_domain);
    w.key("access_token").string(c.access_token);
    w.key("expires_at").string(desktop::format_rfc3339(c.expires_at));
    w.key("refresh_token").string(c.refresh_token);
    w.end_object();
  }
};

namespace detail {
constexpr auto separate_credential_fields() {
  using T = desktop::SeparateCredentials;
  return std::make_tuple(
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
}
}  // namespace detail

template <>
struct JsonRecord<desktop::SeparateCredentials> {
  static constexpr std::string_view expecting = "struct SeparateCredentials";
  static constexpr auto fields = detail::separate_credential_fields();
};
template <>
struct JsonRecord<desktop::SeparateStoredCredentials> {
  static constexpr std::string_view expecting = "struct SeparateStoredCredentials";
  static constexpr auto fields = detail::separate_credential_fields();
};

template <>
struct JsonRecord<desktop::KestroIdpBrokeredStoredCredentials> {
  using T = desktop::KestroIdpBrokeredStoredCredentials;
  static constexpr std::string_view expecting = "struct KestroIdpBrokeredStoredCredentials";
  static constexpr auto fields = std::make_tuple(
      required("oauth_client_id", &T::oauth_client_id), required("stack_domain", &T::stack_domain),
      required("access_token", &T::access_token), required("expires_at", &T::expires_at),
      required("refresh_token", &T::refresh_token));
};

template <>
struct JsonRecord<desktop::EncryptedJsonEnvelope> {
  using T = desktop::EncryptedJsonEnvelope;
  static constexpr std::string_view expecting = "struct EncryptedJsonEnvelope";
  static constexpr auto fields =
      std::make_tuple(required("key_id", &T::key_id), required("protected", &T::protected_));
};

}  // namespace kestro::json
