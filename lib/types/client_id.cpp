#include "types/client_id.hpp"

#include <array>

#include <fmt/format.h>

#include "base/debug_text.hpp"

namespace kestro::types {

namespace {

using Kind = ClientIdentity::Kind;

struct IdentityRow {
  Kind kind;
  std::string_view name;
  std::string_view resource_type;
  std::string_view identity_type;
};

constexpr std::array<IdentityRow, 10> kIdentities{{
    {Kind::Gcp, "Gcp", "identity", "gcp_idtoken"},
    {Kind::Gitlab, "Gitlab", "identity", "gitlab_idtoken"},
    {Kind::Github, "Github", "identity", "github_idtoken"},
    {Kind::Terraform, "Terraform", "identity", "terraform_idtoken"},
    {Kind::Oidc, "Oidc", "identity", "oidc_id_token"},
    {Kind::AwsMetadata, "AwsMetadata", "identity", "aws_metadata"},
    {Kind::AwsRole, "AwsRole", "identity", "aws_role"},
    {Kind::K8s, "K8s", "identity", "kubernetes_serviceaccount_token"},
    {Kind::UserOidc, "UserOidc", "user_identity", "oidc"},
    {Kind::UserSaml, "UserSaml", "user_identity", "saml"},
}};

constexpr std::string_view kFormatHint =
    "This should be in the following format:\n"
    "kestro:<stack>:<tenant>:<identity scope>:<id type>:<uuid>\n"
    "Make sure to use the Tavel SDK Client ID from the Trust Provider in your Kestro Tenant and "
    "not a Client Workload ID.";

void append_field(std::string& out, std::string_view name, std::string_view value) {
  out += name;
  out += ": ";
  append_debug_quoted(out, value);
  out += ", ";
}

}  // namespace

std::string_view variant_name(Kind kind) { return kIdentities[static_cast<size_t>(kind)].name; }

Result<ClientIdentity> classify_identity(std::string_view resource_type,
                                         std::string_view identity_type,
                                         std::string_view identity_id) {
  for (const auto& row : kIdentities) {
    if (row.resource_type == resource_type && row.identity_type == identity_type) {
      return ClientIdentity{row.kind, std::string(identity_id)};
    }
  }
  return fail(ClientIdError::UnrecognizedClient,
              fmt::format("Unrecognized client; Resource type: {}, Identity type: {}",
                          resource_type, identity_type));
}

ClientId::ClientId(ClientIdentity identity, std::string stack_name, std::string tenant_id,
                   std::string resource_type, std::string identity_type, std::string identity_id)
    : identity_(std::move(identity)),
      stack_name_(std::move(stack_name)),
      tenant_id_(std::move(tenant_id)),
      resource_type_(std::move(resource_type)),
      identity_type_(std::move(identity_type)),
      identity_id_(std::move(identity_id)) {}

Result<ClientId> ClientId::create(std::string stack_name, std::string tenant_id,
                                  std::string resource_type, std::string identity_type,
                                  std::string identity_id) {
  auto identity = classify_identity(resource_type, identity_type, identity_id);
  if (!identity) return pass_error(identity);
  return ClientId(std::move(*identity), std::move(stack_name), std::move(tenant_id),
                  std::move(resource_type), std::move(identity_type), std::move(identity_id));
}

std::string ClientId::to_string() const {
  return fmt::format("kestro:{}:{}:{}:{}:{}", stack_name_, tenant_id_, resource_type_,
                     identity_type_, identity_id_);
}

Result<ClientId> parse_client_id(std::string_view text) {
  std::array<std::string_view, 6> pieces;
  size_t count = 0;
  size_t start = 0;
  for (;;) {
    size_t colon = text.find(':', start);
    std::string_view piece = text.substr(
        start, colon == std::string_view::npos ? std::string_view::npos : colon - start);
    if (count == pieces.size()) return fail(ClientIdError::Format, std::string(kFormatHint));
    pieces[count++] = piece;
    if (colon == std::string_view::npos) break;
    start = colon + 1;
  }
  if (count != pieces.size()) return fail(ClientIdError::Format, std::string(kFormatHint));
  if (pieces[0] != "kestro") {
    return fail(ClientIdError::Prefix,
                fmt::format("Expected 'kestro' client ID prefix. Observed '{}'.", pieces[0]));
  }
  return ClientId::create(std::string(pieces[1]), std::string(pieces[2]), std::string(pieces[3]),
                          std::string(pieces[4]), std::string(pieces[5]));
}

Result<ClientIdAndTenancy> parse_client_id_and_tenancy(std::string_view client_id,
                                                       std::string_view stack_domain) {
  auto parsed = parse_client_id(client_id);
  if (!parsed) {
    return std::unexpected(Error::with_context(ClientIdError::Parse, "Failed to parse client ID",
                                               std::move(parsed.error())));
  }
  Tenancy tenancy{parsed->tenant_id(), std::string(stack_domain)};
  return ClientIdAndTenancy{std::move(*parsed), std::move(tenancy)};
}

std::string debug_string(const ClientId& id) {
  std::string out = "ClientId { ";
  append_field(out, "stack_name", id.stack_name());
  append_field(out, "tenant_id", id.tenant_id());
  append_field(out, "resource_type", id.resource_type());
  append_field(out, "identity_type", id.identity_type());
  append_field(out, "identity_id", id.identity_id());
  out += "identity: ";
  out += variant_name(id.identity().kind);
  out += '(';
  append_debug_quoted(out, id.identity().id);
  out += ") }";
  return out;
}

}  // namespace kestro::types
