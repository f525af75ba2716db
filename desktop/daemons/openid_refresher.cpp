#include "desktop/daemons/openid_refresher.hpp"

#include "openid_client/refresh.hpp"

namespace kestro::desktop {

boost::asio::awaitable<Result<RefreshedTokens>> OpenIdRefresher::refresh_openid_tokens(
    const OpenIdClientSettings& settings, const std::string& refresh_token) {
  std::string issuer =
      issuer_override_ ? issuer_override_(settings.issuer_url) : settings.issuer_url;
  auto tokens = co_await openid_client::refresh_openid_tokens(
      std::move(issuer), settings.oauth_client_id, settings.extra, settings.user_agent,
      refresh_token, http_settings_);
  if (!tokens) co_return pass_error(tokens);
  RefreshedTokens out;
  out.access_token = std::move(tokens->access_token);
  out.refresh_token = std::move(tokens->refresh_token);
  if (tokens->expires_in) {
    out.lifetime = Duration::from_secs(*tokens->expires_in);
  }
  co_return out;
}

}  // namespace kestro::desktop
