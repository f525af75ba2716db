#pragma once
// The refresh-token grant (RFC 6749 section 6) at the tenant's identity provider: discovery
// again, then one request asking for the scope "email". Nothing is kept between calls and
// nothing is retried; the caller decides what a missing refresh token or expiry means.

#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "openid_client/exchange.hpp"

namespace kestro::openid_client {

// The tokens of the answer; `id_token` always absent (an ID token in the answer is neither
// checked nor returned). `http_settings` carries trust anchors and clocks (tests).
boost::asio::awaitable<LoginOutcome> refresh_openid_tokens(
    std::string issuer_url, std::string client_id, std::optional<std::string> client_secret,
    std::string user_agent, std::string refresh_token, http::ClientSettings http_settings = {});

}  // namespace kestro::openid_client
