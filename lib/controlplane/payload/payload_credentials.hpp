#pragma once
// The credentials payloads: the JSON text of a credentials reply (the released credentials and
// the authorization chain behind them), and the credentials request that asks for them, with the
// collected data it carries.

#include <optional>
#include <ostream>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "directive/csr.hpp"
#include "json/error.hpp"
#include "json/value.hpp"
#include "types/net_collect.hpp"
#include "types/uuid.hpp"
#include "directive/reader_tables.hpp"
#include "json/record.hpp"

namespace kestro::controlplane {

// One released credential: the template variable it fills (without its "$") and its value.
struct CredentialFromKestroCloud {
  std::string name;
  std::optional<std::string> value;  // a secret; absent or null in the text: no value
  friend bool operator==(const CredentialFromKestroCloud&,
                         const CredentialFromKestroCloud&) = default;
};

// The `credentials` text of a credentials reply.
struct CredentialsResponseJson {
  std::string version;                                 // kept, never checked
  std::vector<CredentialFromKestroCloud> credentials;  // in the order sent
  // The chain under the snake-case key "authorization_chain"; absent or null: none, [] is an
  // empty chain.
  std::optional<std::vector<types::Uuid>> authorization_chain;
  friend bool operator==(const CredentialsResponseJson&, const CredentialsResponseJson&) = default;

  // Reads one whole text: an object (unknown keys skipped, a repeated key fails) or an array of
  // the member values in order (the chain may be left out). The error is the reading error with
  // its position; it quotes no string value of the text.
  static Result<CredentialsResponseJson> deserialize(std::string_view text);
};

// Diagnostic texts; a credential's value is shown as <redacted>.
std::ostream& operator<<(std::ostream& os, const CredentialFromKestroCloud& v);
std::ostream& operator<<(std::ostream& os, const CredentialsResponseJson& v);

// {"path": dotted path, "type": "http.header" | "http.body" | "http.identity", "value": text or
// null}: a JSON value, so its text lists the members in key order.
json::JsonValue serialize(const types::CollectedHttpData& data);
// {"type": "pkcs10", "value": the request's PEM text}.
json::JsonValue serialize(const directive::CsrCollectResponse& csr);

inline constexpr std::string_view kCredentialsRequestVersion = "1.0.0";

// The credentials request text: compact, every object's keys in ascending byte order:
//   {"collection":[...],"credentials":[names],"directiveId":id,"version":"1.0.0"}
// with "collection" only when `collected` is not empty (one object per item, in order).
std::string build_credentials_request(std::string_view directive_id, std::vector<std::string> names,
                                      std::span<const directive::CollectResponse> collected);

}  // namespace kestro::controlplane

// The reading tables of these records on the json record framework (`read_secret_payload<T>`
// reads one of them on its own).
namespace kestro {

template <>
struct json::JsonRecord<controlplane::CredentialFromKestroCloud> {
  using C = controlplane::CredentialFromKestroCloud;
  static constexpr std::string_view expecting = "struct CredentialFromKestroCloud";
  static constexpr auto fields =
      std::make_tuple(required("name", &C::name), optional("value", &C::value));
};

template <>
struct json::JsonRecord<controlplane::CredentialsResponseJson> {
  using R = controlplane::CredentialsResponseJson;
  static constexpr std::string_view expecting = "struct CredentialsResponseJson";
  // The chain may be left out of the array form as well.
  static constexpr auto fields =
      std::make_tuple(required("version", &R::version), required("credentials", &R::credentials),
                      null_as_default("authorization_chain", &R::authorization_chain));
};

}  // namespace kestro
