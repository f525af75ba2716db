#pragma once
// Client ids: "kestro:<stack>:<tenant>:<identity scope>:<id type>:<uuid>", the name of a client
// identity of a tenant (for example the desktop's login client id).

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "types/tenancy.hpp"

namespace kestro::types {

enum class ClientIdError { Format = 1, Prefix, UnrecognizedClient, Parse };
constexpr std::string_view error_domain(ClientIdError) { return "client_id"; }

// The kind of identity a client id names, with a copy of its identity id.
struct ClientIdentity {
  enum class Kind : uint8_t {
    Gcp,
    Gitlab,
    Github,
    Terraform,
    Oidc,
    AwsMetadata,
    AwsRole,
    K8s,
    UserOidc,
    UserSaml
  };
  Kind kind;
  std::string id;
  friend bool operator==(const ClientIdentity&, const ClientIdentity&) = default;
};

// "Gcp", "AwsRole", "UserSaml", ...
std::string_view variant_name(ClientIdentity::Kind kind);

// The identity kind of a resource type and identity type (compared exactly), carrying a copy of
// `identity_id`; fails with "Unrecognized client; Resource type: <r>, Identity type: <i>".
Result<ClientIdentity> classify_identity(std::string_view resource_type,
                                         std::string_view identity_type,
                                         std::string_view identity_id);

class ClientId {
 public:
  // `ClientId::new`: classifies the identity exactly as parsing does.
  static Result<ClientId> create(std::string stack_name, std::string tenant_id,
                                 std::string resource_type, std::string identity_type,
                                 std::string identity_id);

  const ClientIdentity& identity() const noexcept { return identity_; }
  const std::string& stack_name() const noexcept { return stack_name_; }
  const std::string& tenant_id() const noexcept { return tenant_id_; }
  const std::string& resource_type() const noexcept { return resource_type_; }
  const std::string& identity_type() const noexcept { return identity_type_; }
  const std::string& identity_id() const noexcept { return identity_id_; }

  // "kestro:<stack>:<tenant>:<resource type>:<identity type>:<identity id>"; the text of a parsed
  // client id again.
  std::string to_string() const;

  friend bool operator==(const ClientId&, const ClientId&) = default;

 private:
  ClientId(ClientIdentity identity, std::string stack_name, std::string tenant_id,
           std::string resource_type, std::string identity_type, std::string identity_id);

  ClientIdentity identity_;
  std::string stack_name_;
  std::string tenant_id_;
  std::string resource_type_;
  std::string identity_type_;
  std::string identity_id_;
};

// Six ":"-separated pieces (empty ones count), the first exactly "kestro", then the identity.
Result<ClientId> parse_client_id(std::string_view text);

struct ClientIdAndTenancy {
  ClientId client_id;
  Tenancy tenancy;  // the client id's tenant and the given stack domain
};

// Parses the client id and pairs its tenant with `stack_domain` (the client id's stack name is
// not used). A parse failure comes back as "Failed to parse client ID" caused by the parse error.
Result<ClientIdAndTenancy> parse_client_id_and_tenancy(std::string_view client_id,
                                                       std::string_view stack_domain);

// `ClientId { stack_name: "...", tenant_id: "...", resource_type: "...", identity_type: "...",
// identity_id: "...", identity: AwsRole("...") }`.
std::string debug_string(const ClientId& client_id);

}  // namespace kestro::types
