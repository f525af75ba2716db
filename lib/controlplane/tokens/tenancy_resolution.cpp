#include "controlplane/tokens/tenancy_resolution.hpp"

#include <fmt/format.h>

#include "base/backoff.hpp"
#include "base/logging.hpp"
#include "controlplane/tokens/token_provider.hpp"

namespace kestro::controlplane {
namespace {

constexpr log::Target kLog{"kestro_controlplane::tenancy"};

}  // namespace

Result<types::Tenancy> tenancy_from_issuer(std::string_view issuer) {
  auto unrecognized = [&] { return fail(fmt::format("unrecognized token issuer: {}", issuer)); };
  auto url = url::Url::parse(issuer);
  if (!url || !url->host()) return unrecognized();
  std::string host = url->host_text();
  size_t at = host.find(".id.");
  if (at == std::string::npos || at == 0 || at + 4 == host.size()) return unrecognized();
  return types::Tenancy{host.substr(0, at), host.substr(at + 4)};
}

boost::asio::awaitable<std::shared_ptr<const types::Tenancy>> resolve_tenancy(
    std::shared_ptr<const Clocks> clocks, Duration max_backoff, TokenProviding& provider) {
  ExponentialBackoff backoff{Duration::from_secs(1), Duration::from_secs(1), max_backoff, 2};
  for (;;) {
    auto token = co_await provider.try_get_token();
    if (!token) {
      kLog.error("Failed to fetch token for tenancy resolution: {}", token.error().message());
    } else if (!*token) {
      kLog.debug("Unable to determine tenancy until an authentication token is obtained");
    } else {
      std::string issuer = (*token)->iss();
      token->reset();
      auto tenancy = tenancy_from_issuer(issuer);
      if (tenancy) {
        kLog.debug("Reconstructed tenancy from token; Tenant: {}; Stack domain: {}",
                   tenancy->tenant, tenancy->stack_domain);
        co_return std::make_shared<const types::Tenancy>(std::move(*tenancy));
      }
      kLog.error("Failed to resolve tenancy: {}", tenancy.error().message());
    }
    co_await clocks->sleep_for(backoff.current);
    next_backoff(backoff);
  }
}

std::string token_endpoint_url(const url::Url& url) {
  std::string out = url.scheme() + ":";
  if (url.host()) {
    out += "//";
    if (!url.username().empty() || !url.password().empty()) {
      out += url.username();
      if (!url.password().empty()) out += ":" + url.password();
      out += "@";
    }
    out += url.host_text();
    if (url.port()) out += fmt::format(":{}", *url.port());
  }
  out += "/api/token";
  if (url.query()) out += "?" + *url.query();
  if (url.fragment()) out += "#" + *url.fragment();
  return out;
}

}  // namespace kestro::controlplane
