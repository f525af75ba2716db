#include "types/client_id.hpp"

#include <gtest/gtest.h>

namespace kestro::types {
namespace {

using Kind = ClientIdentity::Kind;

constexpr std::string_view kHint =
    "This should be in the following format:\nkestro:<stack>:<tenant>:<identity scope>:<id "
    "type>:<uuid>\nMake sure to use the Tavel SDK Client ID from the Trust Provider in your Kestro "
    "Tenant and not a Client Workload ID.";

TEST(ParseClientId, AcceptsEveryIdentityAndPrintsTheTextAgain) {
  struct Case {
    const char* text;
    Kind kind;
  };
  const Case cases[] = {
      {"kestro:useast:t1:identity:aws_role:1f0c", Kind::AwsRole},
      {"kestro:s:t:identity:gcp_idtoken:u", Kind::Gcp},
      {"kestro:s:t:identity:gitlab_idtoken:u", Kind::Gitlab},
      {"kestro:s:t:identity:github_idtoken:u", Kind::Github},
      {"kestro:s:t:identity:terraform_idtoken:u", Kind::Terraform},
      {"kestro:s:t:identity:oidc_id_token:u", Kind::Oidc},
      {"kestro:s:t:identity:aws_metadata:u", Kind::AwsMetadata},
      {"kestro:s:t:identity:kubernetes_serviceaccount_token:u", Kind::K8s},
      {"kestro:s:t:user_identity:oidc:u", Kind::UserOidc},
      {"kestro:s:t:user_identity:saml:u", Kind::UserSaml},
      {"kestro:::identity:gcp_idtoken:", Kind::Gcp},  // empty stack, tenant and id
  };
  for (const auto& c : cases) {
    auto id = parse_client_id(c.text);
    ASSERT_TRUE(id.has_value()) << c.text << ": " << id.error().message();
    EXPECT_EQ(id->identity().kind, c.kind) << c.text;
    EXPECT_EQ(id->identity().id, id->identity_id());
    EXPECT_EQ(id->to_string(), c.text);
  }
  auto id = parse_client_id("kestro:useast:t1:identity:aws_role:1f0c");
  EXPECT_EQ(id->stack_name(), "useast");
  EXPECT_EQ(id->tenant_id(), "t1");
  EXPECT_EQ(id->resource_type(), "identity");
  EXPECT_EQ(id->identity_type(), "aws_role");
  EXPECT_EQ(id->identity_id(), "1f0c");
}

TEST(ParseClientId, FailsWithTheFirstCheckThatFails) {
  struct Case {
    std::string_view text;
    std::string expected;
  };
  const Case cases[] = {
      {"kestro:s:t:identity:aws_role", std::string(kHint)},     // five pieces
      {"kestro:s:t:identity:aws_role:u:", std::string(kHint)},  // trailing colon: seven
      {"foo:bar:baz", std::string(kHint)},                      // count before prefix
      {"", std::string(kHint)},
      {"nocolon", std::string(kHint)},
      {"Kestro:s:t:identity:aws_role:u", "Expected 'kestro' client ID prefix. Observed 'Kestro'."},
      {" kestro:s:t:identity:aws_role:u",
       "Expected 'kestro' client ID prefix. Observed ' kestro'."},
      {":s:t:identity:aws_role:u", "Expected 'kestro' client ID prefix. Observed ''."},
      {"kestro:s:t:identity:saml:u",
       "Unrecognized client; Resource type: identity, Identity type: saml"},
      {"kestro:s:t:user_identity:oidc_id_token:u",
       "Unrecognized client; Resource type: user_identity, Identity type: oidc_id_token"},
      {"kestro:s:t:identity:AWS_ROLE:u",
       "Unrecognized client; Resource type: identity, Identity type: AWS_ROLE"},
  };
  for (const auto& c : cases) {
    auto id = parse_client_id(c.text);
    ASSERT_FALSE(id.has_value()) << c.text;
    EXPECT_EQ(id.error().message(), c.expected) << c.text;
    EXPECT_EQ(id.error().cause(), nullptr);
  }
}

TEST(ClientId, CreateClassifiesLikeParsing) {
  auto id = ClientId::create("s", "t", "user_identity", "saml", "u");
  ASSERT_TRUE(id.has_value());
  EXPECT_EQ(id->identity(), (ClientIdentity{Kind::UserSaml, "u"}));
  auto bad = ClientId::create("s", "t", "identity", "oidc", "u");
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().message(),
            "Unrecognized client; Resource type: identity, Identity type: oidc");
}

TEST(ClientId, DebugRenderingListsTheFieldsInOrder) {
  auto id = parse_client_id("kestro:useast:t1:identity:aws_role:1f0c");
  EXPECT_EQ(debug_string(*id),
            "ClientId { stack_name: \"useast\", tenant_id: \"t1\", resource_type: \"identity\", "
            "identity_type: \"aws_role\", identity_id: \"1f0c\", identity: AwsRole(\"1f0c\") }");
  auto odd = ClientId::create("a\"b", "t\n", "identity", "gcp_idtoken", "\\");
  EXPECT_EQ(debug_string(*odd),
            "ClientId { stack_name: \"a\\\"b\", tenant_id: \"t\\n\", resource_type: \"identity\", "
            "identity_type: \"gcp_idtoken\", identity_id: \"\\\\\", identity: Gcp(\"\\\\\") }");
}

TEST(ParseClientIdAndTenancy, PairsTheTenantWithTheGivenStackDomain) {
  auto r = parse_client_id_and_tenancy("kestro:useast:t1:identity:aws_role:1f0c", "kestro.example");
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->tenancy, (Tenancy{"t1", "kestro.example"}));
  EXPECT_EQ(r->client_id.stack_name(), "useast");

  auto bad = parse_client_id_and_tenancy("nocolon", "kestro.example");
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().message(), "Failed to parse client ID");
  EXPECT_EQ(format_error_chain(bad.error()), "Failed to parse client ID; " + std::string(kHint));
}

}  // namespace
}  // namespace kestro::types
