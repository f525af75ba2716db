#include "controlplane/tokens/idp_token.hpp"

#include <fmt/format.h>

#include "base/logging.hpp"
#include "http/headers.hpp"
#include "http/status.hpp"
#include "json/record.hpp"
#include "types/user_agent.hpp"
#include "url/percent.hpp"
#include "url/url.hpp"
#include "json/value.hpp"
#include "json/writer.hpp"

namespace kestro::controlplane {
namespace {
struct OAuthTokenErrorResponse {
  std::string error;
};
}  // namespace
}  // namespace kestro::controlplane

namespace kestro::json {

template <>
struct JsonRecord<controlplane::OAuthTokenErrorResponse> {
  using T = controlplane::OAuthTokenErrorResponse;
  static constexpr std::string_view expecting = "struct OAuthTokenErrorResponse";
  static constexpr auto fields = std::make_tuple(required("error", &T::error));
};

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
    case K::Gcp:
      return "gcp";
    case K::Gitlab:
      return "gitlab";
    case K::Github:
      return "github";
    case K::Terraform:
      return "terraform";
    case K::Oidc:
      return "oidc";
    case K::AwsMetadata:
    case K::AwsRole:
      return "aws";
    case K::K8s:
      return "k8s";
    case K::UserOidc:
    case K::UserSaml:
      return std::nullopt;
  }
  return std::nullopt;
}

JsonValue aws_evidence(const AwsAttestation& aws) {
  JsonObject out;
  if (aws.ec2) {
    out.emplace("instanceIdentityDocument", aws.ec2->instance_identity_document.str());
    out.emplace("instanceIdentityDocumentSignature",
                aws.ec2->instance_identity_document_signature.str());
  }
  if (aws.ecs) {
    out.emplace("ecs", JsonObject{{"containerMetadata", aws.ecs->container_metadata.str()},
                                  {"taskMetadata", aws.ecs->task_metadata.str()}});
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
      return fail(
          "User identity client ID cannot be used as a client credentials OAuth client ID.");
    }
    const auto& token = std::get<assessment::TrustedOidcToken>(attestation);
    document.emplace(std::string(*key), JsonObject{{"identityToken", token.token()}});
  }
  return json::to_compact_json(JsonValue(std::move(document)), json::NumberForm::standard);
}

boost::asio::awaitable<Result<OAuthTokenResponse>> request_idp_token(
    const std::string& id_url, const std::optional<std::string>& resource_set_id,
    const types::ClientId& client_id, const ClientCredentialsAttestation& attestation,
    http::ClientSettings settings) {
  constexpr log::Target kLog{"kestro_controlplane::authentication::kestro_idp"};
  (void)settings.default_headers.append("content-type", "application/x-www-form-urlencoded");
  settings.user_agent = (co_await types::get_user_agent()).value;
  (void)settings.default_headers.append("accept", "application/json");
  if (resource_set_id) {
    if (!http::is_field_value(*resource_set_id) ||
        !settings.default_headers.append("X-Kestro-ResourceSet", *resource_set_id)) {
      co_return fail("Invalid resource set: failed to parse header value");
    }
  }
  settings.redirects = http::RedirectPolicy::none();
  settings.max_idle_per_origin = 0;
  auto client = http::Client::create(std::move(settings));
  if (!client) {
    kLog.debug("{}", client.error().message());
    co_return fail("Could not configure the HTTP client library");
  }
  auto document = attestation_document(client_id, attestation);
  if (!document) co_return pass_error(document);
  std::string body = "grant_type=client_credentials&client_id=";
  url::append_form_urlencoded(body, client_id.to_string());
  body += "&attestation=";
  url::append_form_urlencoded(body, *document);
  kLog.debug("Requesting token from {}", id_url);
  auto sending = [](const Error& e) {
    return fail("Error when sending OIDC client credentials request: " + format_error_chain(e));
  };
  auto url = url::Url::parse(id_url + "/connect/token");
  if (!url) co_return sending(url.error());
  http::ClientRequest request;
  request.method = "POST";
  request.url = std::move(*url);
  request.body = std::move(body);
  auto response = co_await (*client)->send(std::move(request));
  if (!response) co_return sending(response.error());
  auto text = co_await http::collect_body(*response->body);
  if (!text) co_return pass_error(text);
  if (response->head.status == 200) {
    auto reply = OAuthTokenResponse::deserialize(text->data);
    if (!reply) co_return pass_error(reply);
    co_return std::move(*reply);
  }
  std::string status = http::status_text(response->head.status);
  auto error = json::read_json<OAuthTokenErrorResponse>(text->data);
  if (error && !error->error.empty()) {
    co_return fail(
        fmt::format("Failed to obtain access token. HTTP response status: {}. Server error: {}.",
                    status, error->error));
  }
  co_return fail("Failed to obtain access token. HTTP response status: " + status);
}

Result<OAuthTokenResponse> OAuthTokenResponse::deserialize(std::string_view text) {
  return json::read_json<OAuthTokenResponse>(text);
}

}  // namespace kestro::controlplane
