#pragma once
// The HTTP adapter of the login client: every request of the OpenID Connect client (discovery,
// key set, token and refresh requests) goes through one `OpenIdHttpClient`, which sends the
// program's user agent, never follows a redirect (a 3xx answer comes back as it is) and has no
// time-out of its own.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/error.hpp"
#include "http/client.hpp"
#include "http/headers.hpp"

namespace kestro::openid_client {

struct OpenIdHttpRequest {
  std::string method = "GET";
  std::string url;  // written out as text; parsed before anything is sent
  http::HeaderMap headers;
  std::optional<std::string> body;
};

struct OpenIdHttpResponse {
  uint16_t status = 0;
  http::HeaderMap headers;  // in the order received, repeated headers kept
  std::string body;         // the whole body
};

class OpenIdHttpClient {
 public:
  // `base` carries what tests and the platform add (trust anchors, clocks, proxy); the user agent
  // is set from `user_agent`, redirects and time-outs are cleared. Fails only on settings that
  // cannot load.
  static Result<std::shared_ptr<OpenIdHttpClient>> create(std::string user_agent,
                                                          http::ClientSettings base = {});

  // Sends the request; the response, or an error of kind `Transport` wrapping the cause.
  boost::asio::awaitable<Result<OpenIdHttpResponse>> call(OpenIdHttpRequest request) const;

 private:
  explicit OpenIdHttpClient(std::shared_ptr<http::Client> client) : client_(std::move(client)) {}
  std::shared_ptr<http::Client> client_;
};

}  // namespace kestro::openid_client
