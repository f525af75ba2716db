#include "controlplane/bearer_token.hpp"

#include "base/logging.hpp"

namespace kestro::controlplane {
namespace {
constexpr log::Target kLog{"kestro_controlplane::connection"};
}  // namespace

bool is_valid_header_value(std::string_view value) noexcept {
  for (unsigned char c : value) {
    if (c < 0x20 || c > 0x7E) return false;
  }
  return true;
}

boost::asio::awaitable<Status> BearerTokenService::authorize(grpc::ClientContext& context) const {
  kLog.debug("Injecting bearer token into TavelController headers");
  std::optional<std::string> token = tokens_ ? co_await tokens_() : std::nullopt;
  if (!token) co_return fail("Token unavailable");
  if (!is_valid_header_value(*token)) co_return fail("Token is not a valid header value");
  context.AddMetadata("authorization", "Bearer " + *token);
  co_return Status{};
}

}  // namespace kestro::controlplane
