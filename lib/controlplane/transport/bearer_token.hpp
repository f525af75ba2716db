#pragma once
// The bearer-token step in front of the control-plane channel: every call asks the token source
// once and carries exactly one `authorization: Bearer {token}` header. Without a token (none, or
// the source failed) the call ends with "Token unavailable" and nothing is sent; the source's
// own error is dropped, and the token never appears in a log line or an error text.

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <grpcpp/client_context.h>

#include "base/error.hpp"
#include "controlplane/transport/channel.hpp"

namespace kestro::controlplane {

class TokenProviding;

// The raw text of the current access token, or none when there is no token or it could not be
// had. The token provider's `try_get_token` adapted to this shape.
using TokenSource = std::function<boost::asio::awaitable<std::optional<std::string>>()>;

class BearerTokenService {
 public:
  BearerTokenService(ControlPlaneChannel channel, TokenSource tokens)
      : channel_(std::move(channel)), tokens_(std::move(tokens)) {}
  // The authenticated channel of the connect loop: the tokens come from `provider`'s
  // `try_get_token` (its error and an empty answer both count as no token), and the service
  // keeps a share of the provider for the client's `tenancy`.
  BearerTokenService(ControlPlaneChannel channel, std::shared_ptr<TokenProviding> provider);

  const ControlPlaneChannel& channel() const noexcept { return channel_; }
  // The provider behind the tokens, when the service was made over one.
  const std::shared_ptr<TokenProviding>& provider() const noexcept { return provider_; }

  // The readiness of the channel; its error unchanged.
  boost::asio::awaitable<Status> ready() const { return channel_.ready(); }

  // Asks the token source and sets the `authorization` header on `context`: "Token
  // unavailable" without a token, "Token is not a valid header value" for one with bytes that
  // a header cannot carry.
  boost::asio::awaitable<Status> authorize(grpc::ClientContext& context) const;

 private:
  ControlPlaneChannel channel_;
  TokenSource tokens_;
  std::shared_ptr<TokenProviding> provider_;
};

}  // namespace kestro::controlplane
