#pragma once
// The credential daemon's refresh-token grant, through the login client of lib/openid_client.

#include <functional>
#include <string>

#include "desktop/daemons/credential_daemon.hpp"
#include "http/client.hpp"

namespace kestro::desktop {

class OpenIdRefresher final : public OpenIdTokenRefreshing {
 public:
  OpenIdRefresher() = default;
  // Tests point the issuer at a loopback stub and trust its CA.
  OpenIdRefresher(std::function<std::string(const std::string&)> issuer_override,
                  http::ClientSettings http_settings)
      : issuer_override_(std::move(issuer_override)), http_settings_(std::move(http_settings)) {}

  boost::asio::awaitable<Result<RefreshedTokens>> refresh_openid_tokens(
      const OpenIdClientSettings& settings, const std::string& refresh_token) override;

 private:
  std::function<std::string(const std::string&)> issuer_override_;
  http::ClientSettings http_settings_;
};

}  // namespace kestro::desktop
