#pragma once
// The control-plane connect loop: one attempt to open the authenticated channel to the tenant's
// `ec` endpoint, and after every failure a wait of 1 s and another attempt, without limit, until
// the channel is up. Only the caller ends it, by cancelling it (nothing is then left behind),
// except when the platform's trust anchors cannot be loaded at all: then it returns the failure
// "unable to build root store: {cause}" (publishing not connected), and the caller retries with
// its own back-off.
//
// `connect_to_control_plane` hands the channel back and publishes nothing (the scoped command
// queue). `connect_and_publish_control_plane` publishes connecting before every attempt, not
// connected after a failure and connected after success, then stores the channel in the
// process-wide slot, replacing the one there (the global command queue). Log target
// "kestro_controlplane::commands".

#include <functional>
#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "base/clock.hpp"
#include "base/error.hpp"
#include "controlplane/transport/bearer_token.hpp"
#include "controlplane/transport/channel.hpp"
#include "controlplane/transport/connector.hpp"
#include "controlplane/transport/root_store.hpp"
#include "http/proxy_matcher.hpp"

namespace kestro::controlplane {

class TokenProviding;

// What an attempt takes from its surroundings. Both the proxy matcher and the platform store are
// made afresh for every attempt, so a changed setting is used by the next one.
struct ConnectEnvironment {
  std::shared_ptr<const Clocks> clocks = system_clocks();
  Resolving resolve = system_resolver();
  std::function<http::ProxyMatcher()> proxies = [] { return http::ProxyMatcher::system(); };
  std::function<Result<SharedRootStore>()> platform_roots = [] { return build_root_store(); };
};

// The channel, with a share of `provider` for the bearer tokens of its calls.
boost::asio::awaitable<Result<BearerTokenService>> connect_to_control_plane(
    std::string url, const ControlPlaneConnectionSettings& settings,
    std::shared_ptr<TokenProviding> provider, ConnectEnvironment environment = {});

// Completes once the channel is in the process-wide slot and the status is connected, and
// publishes that on the slot's `publications`.
boost::asio::awaitable<Status> connect_and_publish_control_plane(
    std::string url, const ControlPlaneConnectionSettings& settings,
    std::shared_ptr<TokenProviding> provider, ConnectEnvironment environment = {});

}  // namespace kestro::controlplane
