#include "controlplane/idp_token.hpp"

#include "json/record.hpp"
#include "json/value.hpp"
#include "json/writer.hpp"

namespace kestro::json {

template <>
struct JsonRecord<controlplane::OAuthTokenResponse> {
  using T = controlplane::OAuthTokenResponse;
  static constexpr std::string_view expecting = "struct OAuthTokenResponse";
  static constexpr auto fields = std::make_tuple(
      required("access_token", &T::access_token), required("expires_in", &T::expires_in),
      required("token_type", &T::token_type), required("scope", &T::scope));
};

}  // namespace kestro::json

namespace kestro::controlplane {
namespace {

using json::JsonObject;
using json::JsonValue;

std::optional<std::string_view> evidence_key(const types::ClientIdentity::Kind kind) {
  using K = types::ClientIdentity::Kind;
  switch (kind) {
    case K::Gcp: return "gcp";
    case K::Gitlab: return "gitlab";
    case K::Github: return "github";
    case K::Terraform: return "terraform";
    case K::Oidc: return "oidc";
    case K::AwsMetadata:
    case K::AwsRole: return "aws";
    case K::K8s: return "k8s";
    case K::UserOidc:
    case K::UserSaml: return std::nullopt;
  }
  return std::nullopt;
}

JsonValue aws_evidence(const AwsAttestation& aws) {
  JsonObject out;
  if (aws.ec2) {
    out.emplace("instanceIdentityDocument", aws.ec2->instance_identity_document);
    out.emplace("instanceIdentityDocumentSignature", aws.ec2->instance_identity_document_signature);
  }
  if (aws.ecs) {
    out.emplace("ecs", JsonObject{{"containerMetadata", aws.ecs->container_metadata},
                                  {"taskMetadata", aws.ecs->task_metadata}});
  }
  if (aws.lambda) out.emplace("lambda", JsonObject{{"arn", aws.lambda->arn}});
  if (aws.sts_get_caller_identity) {
    JsonObject headers;
    for (const auto& [name, value] : aws.sts_get_caller_identity->headers) {
      headers.insert_or_assign(name, value);
    }
    out.emplace("stsGetCallerIdentity",
                JsonObject{{"headers", std::move(headers)},
                           {"region", aws.sts_get_caller_identity->region}});
  }
  return out;
}

}  // namespace

Result<std::string> attestation_document(const types::ClientId& client_id,
                                         const ClientCredentialsAttestation& attestation) {
  JsonObject document{{"version", "1.0.0"}};
  if (const auto* aws = std::get_if<AwsAttestation>(&attestation)) {
    document.emplace("aws", aws_evidence(*aws));
  } else if (const auto* k8s = std::get_if<KubernetesAttestation>(&attestation)) {
    document.emplace("k8s", JsonObject{{"serviceAccountToken", k8s->service_account_token}});
  } else {
    auto key = evidence_key(client_id.identity().kind);
    if (!key) {
      return fail("User identity client ID cannot be used as a client credentials OAuth client ID.");
    }
    const auto& token = std::get<assessment::TrustedOidcToken>(attestation);
    document.emplace(std::string(*key), JsonObject{{"identityToken", token.token()}});
  }
  return json::to_compact_json(JsonValue(std::move(document)));
}

json::JsonResult<OAuthTokenResponse> OAuthTokenResponse::deserialize(std::string_view text) {
  return json::read_json<OAuthTokenResponse>(text);
}

}  // namespace kestro::controlplane
