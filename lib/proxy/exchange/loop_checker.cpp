#include "proxy/exchange/loop_checker.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "base/logging.hpp"
#include "base/timeout.hpp"

namespace kestro::proxy {

namespace {

constexpr log::Target kLog{"kestro_proxy::loop_checker"};

struct Probe {
  const char* label;
  const char* uri;
};
constexpr Probe kProbes[] = {{"HTTP", "http://0.0.0.0"}, {"HTTPS", "https://0.0.0.0"}};

}  // namespace

bool is_self_address(const boost::asio::ip::address& a) {
  if (a.is_v4()) return a.to_v4().is_loopback() || a.to_v4().is_unspecified();
  auto v6 = a.to_v6();
  if (v6.is_v4_mapped()) {
    auto v4 = boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, v6);
    return v4.is_loopback() || v4.is_unspecified();
  }
  return v6.is_loopback() || v6.is_unspecified();
}

bool is_own_proxy_address(const boost::asio::ip::tcp::endpoint& address, uint16_t own_port) {
  return address.port() == own_port && is_self_address(address.address());
}

boost::asio::awaitable<std::optional<std::vector<boost::asio::ip::tcp::endpoint>>>
resolve_upstream_proxy_address(const http::ProxyAddress& proxy, DnsForwardLookup& dns) {
  if (proxy.host.empty()) co_return std::nullopt;
  uint16_t port = proxy.port ? *proxy.port : (proxy.scheme == "https" ? 443 : 80);
  bool v6 = proxy.host.find(':') != std::string::npos;
  std::string text =
      v6 ? fmt::format("[{}]:{}", proxy.host, port) : fmt::format("{}:{}", proxy.host, port);
  auto resolved = co_await dns.resolve_all(std::move(text));
  if (!resolved) co_return std::nullopt;
  co_return std::move(*resolved);
}

boost::asio::awaitable<Status> check_for_proxy_loop(uint16_t own_port,
                                                    const http::ProxyMatcher& settings,
                                                    DnsForwardLookup& dns, const Clocks& clocks) {
  for (const Probe& probe : kProbes) {
    auto uri = url::Url::parse(probe.uri);
    if (!uri) fatal("static probe URI is invalid");
    auto proxy = settings.intercept(*uri);
    if (!proxy) continue;
    std::string shown = proxy->address.to_string();
    auto resolved = co_await with_timeout(clocks, Duration::from_secs(kLoopCheckResolveLimitSecs),
                                          resolve_upstream_proxy_address(proxy->address, dns));
    if (!resolved) {
      kLog.warn(
          "Timed out resolving upstream proxy address {} while checking for a proxy loop. Skipping "
          "the loop check for {} traffic.",
          shown, probe.label);
      continue;
    }
    if (!*resolved) continue;
    // A connection tries every address in turn: any of them on this proxy is a loop.
    const auto& addresses = **resolved;
    if (std::any_of(addresses.begin(), addresses.end(), [own_port](const auto& address) {
          return is_own_proxy_address(address, own_port);
        })) {
      co_return fail(LoopCheckError::Loop,
                     fmt::format("An upstream proxy for {} traffic is configured and points to {}, "
                                 "which is this proxy's own address. This would cause an infinite "
                                 "loop.",
                                 probe.label, shown));
    }
  }
  co_return Status{};
}

boost::asio::awaitable<Status> check_for_proxy_loop(uint16_t own_port) {
  auto settings = http::ProxyMatcher::system();
  DefaultDnsForwardLookup dns;
  Status result = co_await check_for_proxy_loop(own_port, settings, dns, *system_clocks());
  co_return result;
}

}  // namespace kestro::proxy
