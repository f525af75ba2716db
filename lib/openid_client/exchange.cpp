#include "openid_client/exchange.hpp"

#include <string_view>

#include <openssl/crypto.h>

#include "openid_client/errors.hpp"
#include "openid_client/id_token.hpp"
#include "url/percent.hpp"
#include "url/url.hpp"

namespace kestro::openid_client {

namespace asio = boost::asio;

bool ResultCell::set(LoginOutcome outcome) {
  auto value = std::make_shared<const LoginOutcome>(std::move(outcome));
  std::lock_guard lock(mutex_);
  if (value_) return false;
  value_ = std::move(value);
  return true;
}

std::shared_ptr<const LoginOutcome> ResultCell::get() const {
  std::lock_guard lock(mutex_);
  return value_;
}

void CancellationToken::cancel() {
  std::vector<std::function<void()>> handlers;
  {
    std::lock_guard lock(mutex_);
    if (cancelled_) return;
    cancelled_ = true;
    handlers.swap(handlers_);
  }
  for (auto& handler : handlers) handler();
}

bool CancellationToken::cancelled() const {
  std::lock_guard lock(mutex_);
  return cancelled_;
}

void CancellationToken::on_cancel(std::function<void()> handler) {
  {
    std::lock_guard lock(mutex_);
    if (!cancelled_) {
      handlers_.push_back(std::move(handler));
      return;
    }
  }
  handler();
}

OpenIdAuthCodeExchange::OpenIdAuthCodeExchange(std::shared_ptr<const OpenIdHttpClient> http,
                                               OidcClient client, LoginSecrets secrets,
                                               std::shared_ptr<ResultCell> result,
                                               std::shared_ptr<CancellationToken> cancellation,
                                               std::shared_ptr<const Clocks> clocks)
    : http_(std::move(http)),
      client_(std::move(client)),
      secrets_(std::move(secrets)),
      result_(std::move(result)),
      cancellation_(std::move(cancellation)),
      clocks_(std::move(clocks)) {
  std::string query;
  url::append_form_pair(query, "response_type", "code");
  url::append_form_pair(query, "client_id", client_.client_id);
  url::append_form_pair(query, "state", secrets_.csrf_state);
  url::append_form_pair(query, "code_challenge", secrets_.pkce_challenge);
  url::append_form_pair(query, "code_challenge_method", secrets_.pkce_method);
  url::append_form_pair(query, "redirect_uri", client_.redirect_url);
  url::append_form_pair(query, "scope", "openid email");
  url::append_form_pair(query, "nonce", secrets_.nonce);
  const std::string& endpoint = client_.provider.metadata.authorization_endpoint;
  authorization_url_ = endpoint;
  if (endpoint.find('?') == std::string::npos) {
    authorization_url_ += '?';
  } else if (endpoint.back() != '?' && endpoint.back() != '&') {
    authorization_url_ += '&';
  }
  authorization_url_ += query;
}

bool OpenIdAuthCodeExchange::state_matches(std::string_view state) const noexcept {
  const std::string& expected = secrets_.csrf_state;
  return state.size() == expected.size() &&
         CRYPTO_memcmp(state.data(), expected.data(), state.size()) == 0;
}

asio::awaitable<LoginOutcome> OpenIdAuthCodeExchange::exchange_code(std::string code) const {
  std::vector<std::pair<std::string, std::string>> form;
  form.emplace_back("grant_type", "authorization_code");
  form.emplace_back("code", std::move(code));
  form.emplace_back("redirect_uri", client_.redirect_url);
  form.emplace_back("code_verifier", secrets_.pkce_verifier);
  // Discovery made sure there is a token endpoint.
  const std::string endpoint = client_.provider.metadata.token_endpoint.value_or("");
  // Named, not a temporary inside the co_await expression (g++ 12 destroys those twice).
  const ClientCredentials credentials{client_.client_id, std::nullopt};
  auto response = co_await request_tokens(*http_, endpoint, credentials, std::move(form));
  if (!response) co_return pass_error(response);
  if (!response->id_token) {
    co_return std::unexpected(Error(OpenIdClientError::IdToken, std::string(kNoIdTokenMessage)));
  }
  const int64_t now =
      std::chrono::duration_cast<std::chrono::seconds>(clocks_->wall_now().time_since_epoch())
          .count();
  Status checked = verify_id_token(*response->id_token, client_.provider,
                                   IdTokenExpectations{client_.client_id, secrets_.nonce, now},
                                   response->access_token);
  if (!checked) co_return pass_error(checked);
  OpenIdTokens tokens;
  tokens.access_token = std::move(response->access_token);
  tokens.refresh_token = std::move(response->refresh_token);
  tokens.id_token = std::move(response->id_token);
  tokens.expires_in = response->expires_in;
  co_return tokens;
}

asio::awaitable<Result<DiscoveredProvider>> discover_with_token_endpoint(
    const OpenIdHttpClient& http, const std::string& issuer_url) {
  auto parsed = url::Url::parse(issuer_url);
  if (!parsed || (parsed->scheme() != "https" && parsed->scheme() != "http")) {
    co_return std::unexpected(invalid_issuer_url());
  }
  auto provider = co_await discover_provider(http, issuer_url);
  if (!provider) {
    co_return std::unexpected(
        insufficient_discovery(kDiscoveryFailedDetail, std::move(provider.error())));
  }
  if (!provider->metadata.token_endpoint) {
    co_return std::unexpected(insufficient_discovery(kNoTokenEndpointDetail));
  }
  co_return std::move(*provider);
}

}  // namespace kestro::openid_client
