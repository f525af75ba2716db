#include "openid_client/provider.hpp"

#include <fmt/format.h>

#include "base/base64.hpp"
#include "http/status.hpp"
#include "json/record.hpp"
#include "openid_client/errors.hpp"
#include "types/tenancy.hpp"
#include "url/percent.hpp"

namespace kestro::json {

namespace oc = kestro::openid_client;

template <>
struct JsonRecord<oc::ProviderMetadata> {
  using T = oc::ProviderMetadata;
  static constexpr std::string_view expecting = "struct ProviderMetadata";
  static constexpr auto fields = std::make_tuple(
      required("issuer", &T::issuer),
      required("authorization_endpoint", &T::authorization_endpoint),
      optional("token_endpoint", &T::token_endpoint), required("jwks_uri", &T::jwks_uri),
      optional("id_token_signing_alg_values_supported", &T::id_token_signing_alg_values_supported));
};

template <>
struct JsonRecord<oc::TokenResponse> {
  using T = oc::TokenResponse;
  static constexpr std::string_view expecting = "struct TokenResponse";
  static constexpr auto fields = std::make_tuple(
      required("access_token", &T::access_token), required("token_type", &T::token_type),
      optional("expires_in", &T::expires_in), optional("refresh_token", &T::refresh_token),
      optional("id_token", &T::id_token), optional("scope", &T::scope));
};

struct TokenErrorBody {
  std::string error;
  std::optional<std::string> error_description;
};

template <>
struct JsonRecord<TokenErrorBody> {
  using T = TokenErrorBody;
  static constexpr std::string_view expecting = "struct TokenErrorBody";
  static constexpr auto fields = std::make_tuple(
      required("error", &T::error), optional("error_description", &T::error_description));
};

}  // namespace kestro::json

namespace kestro::openid_client {

namespace asio = boost::asio;

namespace {

std::string_view without_trailing_slash(std::string_view text) {
  while (!text.empty() && text.back() == '/') text.remove_suffix(1);
  return text;
}

Error discovery_error(std::string message) {
  return Error(OpenIdClientError::Discovery, std::move(message));
}

// A GET whose answer must be 200; the body.
asio::awaitable<Result<std::string>> get_document(const OpenIdHttpClient& http,
                                                  const std::string& url, std::string_view what) {
  OpenIdHttpRequest request;
  request.url = url;
  auto set = request.headers.set("accept", "application/json");
  if (!set) co_return pass_error(set);
  auto response = co_await http.call(std::move(request));
  if (!response) {
    co_return std::unexpected(Error::with_context(OpenIdClientError::Discovery,
                                                  fmt::format("Failed to fetch {}", what),
                                                  std::move(response.error())));
  }
  if (response->status != 200) {
    co_return std::unexpected(discovery_error(fmt::format(
        "Failed to fetch {}: server returned {}", what, http::status_text(response->status))));
  }
  co_return std::move(response->body);
}

}  // namespace

asio::awaitable<Result<DiscoveredProvider>> discover_provider(const OpenIdHttpClient& http,
                                                              std::string issuer) {
  const std::string url = types::join_issuer_path(issuer, "/.well-known/openid-configuration");
  auto document = co_await get_document(http, url, "provider metadata");
  if (!document) co_return pass_error(document);
  auto metadata = json::read_json<ProviderMetadata>(*document);
  if (!metadata) {
    co_return std::unexpected(Error::with_context(
        OpenIdClientError::Discovery, "Failed to parse provider metadata", metadata.error()));
  }
  if (without_trailing_slash(metadata->issuer) != without_trailing_slash(issuer)) {
    co_return std::unexpected(discovery_error(fmt::format(
        "Provider metadata names the issuer {} instead of {}", metadata->issuer, issuer)));
  }
  auto keys_text = co_await get_document(http, metadata->jwks_uri, "JSON Web Key Set");
  if (!keys_text) co_return pass_error(keys_text);
  auto jwks = controlplane::JwkSet::parse(*keys_text);
  if (!jwks) {
    co_return std::unexpected(Error::with_context(
        OpenIdClientError::Discovery, "Failed to parse JSON Web Key Set", std::move(jwks.error())));
  }
  co_return DiscoveredProvider{std::move(*metadata), std::move(*jwks)};
}

asio::awaitable<Result<TokenResponse>> request_tokens(
    const OpenIdHttpClient& http, const std::string& token_endpoint,
    const ClientCredentials& client, std::vector<std::pair<std::string, std::string>> form) {
  OpenIdHttpRequest request;
  request.method = "POST";
  request.url = token_endpoint;
  Status headers = request.headers.set("content-type", "application/x-www-form-urlencoded");
  if (headers) headers = request.headers.set("accept", "application/json");
  if (client.client_secret) {
    std::string id;
    std::string secret;
    url::append_form_urlencoded(id, client.client_id);
    url::append_form_urlencoded(secret, *client.client_secret);
    if (headers) {
      headers = request.headers.set("authorization", "Basic " + encode_base64(id + ":" + secret));
    }
  } else {
    form.emplace_back("client_id", client.client_id);
  }
  if (!headers) co_return pass_error(headers);
  std::string body;
  for (const auto& [name, value] : form) url::append_form_pair(body, name, value);
  request.body = std::move(body);

  auto response = co_await http.call(std::move(request));
  if (!response) {
    co_return std::unexpected(Error::with_context(
        OpenIdClientError::Request, "Token request failed", std::move(response.error())));
  }
  if (response->status < 200 || response->status > 299) {
    auto error_body = json::read_json<json::TokenErrorBody>(response->body);
    if (error_body) {
      std::string text = fmt::format("Server returned error response: {}", error_body->error);
      if (error_body->error_description) text += ": " + *error_body->error_description;
      co_return std::unexpected(Error(OpenIdClientError::Request, std::move(text)));
    }
    co_return std::unexpected(Error(
        OpenIdClientError::Request,
        fmt::format("Server returned unexpected status {}", http::status_text(response->status))));
  }
  auto tokens = json::read_json<TokenResponse>(response->body);
  if (!tokens) {
    // The reader's message names members and positions, never string values.
    co_return std::unexpected(Error::with_context(
        OpenIdClientError::Request, "Failed to parse server response", tokens.error()));
  }
  co_return std::move(*tokens);
}

}  // namespace kestro::openid_client
