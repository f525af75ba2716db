#pragma once
// The production `UpstreamSending`: the program's HTTP/1.1 client (lib/http) with its pools.
//
// Shared clients live as long as this object (one per process): one for direct connections and
// one per upstream proxy and scheme, each pooling idle connections per destination. A request
// whose exchange carries a client certificate gets a client of its own, which pools nothing
// beyond the exchange. The upstream-proxy matcher is asked anew for every exchange; https goes
// through a CONNECT tunnel, http to the proxy in absolute form; the proxy's credentials are
// never sent or shown.

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/cli.hpp"
#include "base/clock.hpp"
#include "base/duration.hpp"
#include "http/client.hpp"
#include "http/proxy_matcher.hpp"
#include "proxy/upstream/outbound_tls.hpp"
#include "proxy/upstream/upstream.hpp"

namespace kestro::proxy {

struct HttpUpstreamOptions {
  std::shared_ptr<const Clocks> clocks;  // default: the system's
  Duration connect_timeout = Duration::from_secs(30);
  // Each read and write of an upstream connection.
  Duration io_timeout = Duration::from_secs(60);
  // The matcher for one exchange; default: the system's (environment and platform settings).
  std::function<http::ProxyMatcher()> proxy_matcher;
  // Trust anchors besides the platform's (PEM).
  std::vector<std::string> extra_root_pems;
  bool platform_roots = true;
  // The outbound root store's current snapshot (the proxy's: platform roots without the tenant
  // CA). When set, it alone is trusted: the two settings above are not read, and the shared
  // clients are made anew when the snapshot changes.
  std::function<SharedRootSnapshot()> roots;
  std::shared_ptr<const cli::EnvironmentReading> environment;
  size_t max_idle_per_destination = 32;
  Duration idle_timeout = Duration::from_secs(90);
};

class HttpUpstream final : public UpstreamSending {
 public:
  explicit HttpUpstream(HttpUpstreamOptions options);
  boost::asio::awaitable<Result<UpstreamAnswer>> send(ExchangeContext& context,
                                                      http::Request request) override;

  // Connections opened by the shared clients so far (tests, benchmarks).
  size_t connections_opened() const;
  // Connections idle in the shared clients' pools now.
  size_t idle_connections() const;
  // Closes the idle connections of every shared client's pool; returns how many.
  size_t close_idle_connections();

 private:
  http::ClientSettings settings_for(std::optional<http::ProxyChoice> via,
                                    const SharedRootSnapshot& roots) const;
  Result<std::shared_ptr<http::Client>> shared_client(const std::optional<http::ProxyChoice>& via,
                                                      const std::string& scheme);

  HttpUpstreamOptions options_;
  mutable std::mutex mutex_;
  std::map<std::string, std::shared_ptr<http::Client>> clients_;
  SharedRootSnapshot clients_roots_;  // the snapshot the shared clients were made with
};

}  // namespace kestro::proxy
