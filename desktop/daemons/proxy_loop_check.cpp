// The proxy daemon's loop check: an upstream proxy configured at this proxy's own address would
// send every request back to it.
#include <fmt/format.h>

#include <algorithm>
#include <memory>
#include <string>
#include <string_view>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/this_coro.hpp>

#include "base/logging.hpp"
#include "base/timeout.hpp"
#include "desktop/daemons/proxy_daemon.hpp"
#include "desktop/daemons/proxy_daemon_run.hpp"
#include "proxy/exchange/loop_checker.hpp"
#include "url/url.hpp"

namespace kestro::desktop {
namespace asio = boost::asio;
using tcp = asio::ip::tcp;

using proxy_daemon_detail::kTuple;
using proxy_daemon_detail::ProxyDaemonError;

namespace {

constexpr log::Target kLoopLog{"kestro_proxy::loop_checker"};

}  // namespace

asio::awaitable<Status> check_proxy_loop(const http::ProxyMatcher& matcher, uint16_t port,
                                         std::shared_ptr<const Clocks> clocks) {
  struct Probe {
    std::string_view label;
    std::string_view url;
  };
  for (const Probe& probe : {Probe{"HTTP", "http://0.0.0.0"}, Probe{"HTTPS", "https://0.0.0.0"}}) {
    auto url = url::Url::parse(probe.url);
    if (!url) continue;
    auto choice = matcher.intercept(*url);
    if (!choice) continue;
    const std::string shown = choice->address.to_string();
    auto executor = co_await asio::this_coro::executor;
    tcp::resolver resolver(executor);
    auto resolved = co_await with_timeout(
        *clocks, Duration::from_secs(2),
        resolver.async_resolve(choice->address.host,
                               std::to_string(choice->address.port_or_default()), kTuple));
    if (!resolved) {
      kLoopLog.warn(
          "Timed out resolving upstream proxy address {} while checking for a proxy loop. "
          "Skipping the loop check for {} traffic.",
          shown, probe.label);
      continue;
    }
    auto& [ec, results] = *resolved;
    if (ec || results.empty()) continue;
    // A connection tries every address in turn: any of them on this proxy is a loop.
    if (std::any_of(results.begin(), results.end(), [port](const auto& entry) {
          return proxy::is_own_proxy_address(entry.endpoint(), port);
        })) {
      co_return std::unexpected(Error(
          ProxyDaemonError::Start, "Unable to start proxy daemon",
          std::make_shared<const Error>(fmt::format(
              "An upstream proxy for {} traffic is configured and points to {}, which is this "
              "proxy's own address. This would cause an infinite loop.",
              probe.label, shown))));
    }
  }
  co_return Status{};
}

}  // namespace kestro::desktop
