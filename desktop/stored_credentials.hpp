#pragma once
// The credential record the encrypted credential file protects. Written compactly with its keys
// in declaration order (an empty optional as null); read with keys in any order, unknown keys
// ignored. The union is externally tagged and both variants carry a record, so a bare variant
// name is refused.

#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <variant>

#include "base/error.hpp"

namespace kestro::desktop {

// Written by every login and refresh. Secrets: the tokens.
struct KestroIdpBrokeredStoredCredentials {
  std::string oauth_client_id;
  std::string stack_domain;
  std::string access_token;
  std::string expires_at;  // RFC 3339
  std::string refresh_token;
  friend bool operator==(const KestroIdpBrokeredStoredCredentials&,
                         const KestroIdpBrokeredStoredCredentials&) = default;
};

// The legacy form: still read, never written by this program.
struct SeparateStoredCredentials {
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
  friend bool operator==(const SeparateStoredCredentials&,
                         const SeparateStoredCredentials&) = default;
};

struct StoredCredentials {
  std::variant<SeparateStoredCredentials, KestroIdpBrokeredStoredCredentials> value;
  friend bool operator==(const StoredCredentials&, const StoredCredentials&) = default;
};

std::string stored_credentials_to_json(const StoredCredentials& credentials);
// The JSON reader's error (message with its position) on failure; it names no value.
Result<StoredCredentials> stored_credentials_from_json(std::string_view text);

// Diagnostic text: the variant and its non-secret members.
std::ostream& operator<<(std::ostream& os, const StoredCredentials& credentials);

}  // namespace kestro::desktop
