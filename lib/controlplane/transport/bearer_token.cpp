#include "controlplane/transport/bearer_token.hpp"

#include "base/ascii.hpp"
#include "base/logging.hpp"
#include "controlplane/tokens/token_provider.hpp"

namespace kestro::controlplane {
namespace {
constexpr log::Target kLog{"kestro_controlplane::connection"};
}  // namespace

namespace {
// The provider's token text; its error is dropped here (the call then fails with "Token
// unavailable").
boost::asio::awaitable<std::optional<std::string>> provider_token(TokenProviding* provider) {
  auto token = co_await provider->try_get_token();
  if (!token || !*token) co_return std::nullopt;
  co_return (*token)->access_token();
}
}  // namespace

BearerTokenService::BearerTokenService(ControlPlaneChannel channel,
                                       std::shared_ptr<TokenProviding> provider)
    : channel_(std::move(channel)), provider_(std::move(provider)) {
  if (provider_) {
    // The service's own share keeps the provider alive for as long as the source may run.
    tokens_ = [p = provider_.get()] { return provider_token(p); };
  }
}

boost::asio::awaitable<Status> BearerTokenService::authorize(grpc::ClientContext& context) const {
  kLog.debug("Injecting bearer token into TavelController headers");
  // (No co_await inside a conditional expression: g++ 12 destroys its temporary twice.)
  std::optional<std::string> token;
  if (tokens_) token = co_await tokens_();
  if (!token) co_return fail("Token unavailable");
  // A gRPC header value holds visible ASCII and spaces only.
  if (!ascii::is_visible_or_space(*token)) co_return fail("Token is not a valid header value");
  context.AddMetadata("authorization", "Bearer " + *token);
  co_return Status{};
}

}  // namespace kestro::controlplane
