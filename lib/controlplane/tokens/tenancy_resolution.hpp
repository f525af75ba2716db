#pragma once
// The tenancy behind a control-plane token: the issuer's host is "<tenant>.id.<stack domain>".

#include <memory>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "base/clock.hpp"
#include "base/duration.hpp"
#include "base/error.hpp"
#include "types/tenancy.hpp"
#include "url/url.hpp"

namespace kestro::controlplane {

class TokenProviding;

// Splits the host of the issuer URL (as the URL parser serialises it: lower case, IDNA labels in
// ASCII) at its first ".id.". Fails with "unrecognized token issuer: {issuer}" for a text that is
// no URL, has no host, or has no ".id." with text on both sides.
Result<types::Tenancy> tenancy_from_issuer(std::string_view issuer);

// Asks `provider` for a token until one yields a tenancy, sleeping 1 s, 2 s, 4 s ... up to
// `max_backoff` (on `clocks`) after each failed attempt. Never fails; cancel it to stop it.
// Log target "kestro_controlplane::tenancy".
boost::asio::awaitable<std::shared_ptr<const types::Tenancy>> resolve_tenancy(
    std::shared_ptr<const Clocks> clocks, Duration max_backoff, TokenProviding& provider);

// `url` with its path replaced by "/api/token".
std::string token_endpoint_url(const url::Url& url);

}  // namespace kestro::controlplane
