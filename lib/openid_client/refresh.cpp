#include "openid_client/refresh.hpp"

#include <openssl/crypto.h>

namespace kestro::openid_client {

namespace asio = boost::asio;

asio::awaitable<LoginOutcome> refresh_openid_tokens(std::string issuer_url, std::string client_id,
                                                    std::optional<std::string> client_secret,
                                                    std::string user_agent,
                                                    std::string refresh_token,
                                                    http::ClientSettings http_settings) {
  auto http = OpenIdHttpClient::create(std::move(user_agent), std::move(http_settings));
  if (!http) kestro::fatal("Client should build");
  auto provider = co_await discover_with_token_endpoint(**http, issuer_url);
  if (!provider) co_return pass_error(provider);
  std::vector<std::pair<std::string, std::string>> form;
  form.emplace_back("grant_type", "refresh_token");
  form.emplace_back("refresh_token", refresh_token);
  form.emplace_back("scope", "email");
  OPENSSL_cleanse(refresh_token.data(), refresh_token.size());
  // Named, not a temporary inside the co_await expression (g++ 12 destroys those twice).
  const ClientCredentials credentials{std::move(client_id), std::move(client_secret)};
  auto response = co_await request_tokens(**http, *provider->metadata.token_endpoint, credentials,
                                          std::move(form));
  if (!response) co_return pass_error(response);
  OpenIdTokens tokens;
  tokens.access_token = std::move(response->access_token);
  tokens.refresh_token = std::move(response->refresh_token);
  tokens.expires_in = response->expires_in;
  co_return tokens;
}

}  // namespace kestro::openid_client
