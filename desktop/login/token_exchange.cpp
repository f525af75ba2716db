#include "desktop/login/token_exchange.hpp"

namespace kestro::desktop {

boost::asio::awaitable<Result<controlplane::KestroIdpAccessToken>>
KestroTokenExchange::exchange_client_credentials(
    const types::Tenancy& tenancy, const types::ClientId& client_id,
    const std::optional<std::string>& resource_set_id,
    const controlplane::ClientCredentialsAttestation& attestation) {
  const std::string base = base_url_for_ ? base_url_for_(tenancy) : tenancy.id_url();
  auto response = co_await controlplane::request_idp_token(base, resource_set_id, client_id,
                                                           attestation, http_settings_);
  if (!response) co_return pass_error(response);
  auto token =
      controlplane::KestroIdpAccessToken::parse(response->access_token, clocks_->wall_now());
  if (!token) {
    co_return std::unexpected(
        Error::with_context("Unable to decode Kestro access token", std::move(token.error())));
  }
  co_return std::move(*token);
}

}  // namespace kestro::desktop
