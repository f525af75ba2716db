#pragma once
// The start-up check that the proxy is not its own upstream proxy.
//
// For each probe ("HTTP" with "http://0.0.0.0", then "HTTPS" with "https://0.0.0.0") the
// environment's proxy settings (HTTP_PROXY / HTTPS_PROXY / ALL_PROXY / NO_PROXY, upper or lower
// case) name the upstream proxy that would carry the request; nothing is sent to it. Its host
// and port (explicit, else 443 for an https proxy URL, else 80) are resolved within 2 s; any of
// its addresses that is loopback (127.0.0.0/8, ::1, IPv4-mapped loopback) or unspecified on the
// proxy's own port fails the start.

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "base/clock.hpp"
#include "base/error.hpp"
#include "http/proxy_matcher.hpp"
#include "proxy/exchange/dns.hpp"

namespace kestro::proxy {

inline constexpr uint64_t kLoopCheckResolveLimitSecs = 2;

enum class LoopCheckError { Loop = 1 };
constexpr std::string_view error_domain(LoopCheckError) { return "proxy.loop_check"; }

// True when `address` is one of this machine's own for a listener on any address: loopback
// (127.0.0.0/8, ::1, and either as an IPv4-mapped address) or unspecified (0.0.0.0, ::).
bool is_self_address(const boost::asio::ip::address& address);

// True when `address` is this proxy on `own_port`.
bool is_own_proxy_address(const boost::asio::ip::tcp::endpoint& address, uint16_t own_port);

// The addresses the upstream proxy resolves to, in the resolver's order; nothing when the lookup
// fails.
boost::asio::awaitable<std::optional<std::vector<boost::asio::ip::tcp::endpoint>>>
resolve_upstream_proxy_address(const http::ProxyAddress& proxy, DnsForwardLookup& dns);

boost::asio::awaitable<Status> check_for_proxy_loop(uint16_t own_port,
                                                    const http::ProxyMatcher& settings,
                                                    DnsForwardLookup& dns, const Clocks& clocks);
// With the process environment, the system resolver and the real clocks.
boost::asio::awaitable<Status> check_for_proxy_loop(uint16_t own_port);

}  // namespace kestro::proxy
