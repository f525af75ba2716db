#include "proxy/upstream/http_upstream.hpp"

#include <fmt/format.h>

#include "base/logging.hpp"
#include "proxy/exchange/error.hpp"
#include "url/url.hpp"

namespace kestro::proxy {

namespace {

constexpr log::Target kLog{"kestro_proxy::protocols::http::filters::connect_to_server"};

// Keeps a body alive while the client streams it.
std::shared_ptr<http::Body> share_body(http::BodyPtr body) {
  return std::shared_ptr<http::Body>(std::move(body));
}

}  // namespace

HttpUpstream::HttpUpstream(HttpUpstreamOptions options) : options_(std::move(options)) {
  if (!options_.clocks) options_.clocks = system_clocks();
  if (!options_.proxy_matcher) options_.proxy_matcher = [] { return http::ProxyMatcher::system(); };
}

http::ClientSettings HttpUpstream::settings_for(std::optional<http::ProxyChoice> via,
                                                const SharedRootSnapshot& roots) const {
  http::ClientSettings settings;
  settings.clocks = options_.clocks;
  settings.connect_timeout = options_.connect_timeout;
  settings.io_timeout = options_.io_timeout;
  settings.user_agent.reset();
  settings.extra_root_pems = options_.extra_root_pems;
  settings.platform_roots = options_.platform_roots;
  if (options_.roots) {
    // No snapshot yet: an empty store, so that nothing verifies.
    X509_STORE* store = roots && roots->store() ? const_cast<X509_STORE*>(roots->store()) : nullptr;
    if (store != nullptr) {
      X509_STORE_up_ref(store);
    } else {
      store = X509_STORE_new();
    }
    settings.trust_store = std::shared_ptr<X509_STORE>(store, X509_STORE_free);
  }
  settings.environment = options_.environment;
  settings.proxy = via ? http::ProxyMatcher::fixed(std::move(*via)) : http::ProxyMatcher();
  settings.idle_timeout = options_.idle_timeout;
  settings.max_idle_per_origin = options_.max_idle_per_destination;
  settings.max_head_bytes = 417792;
  return settings;
}

Result<std::shared_ptr<http::Client>> HttpUpstream::shared_client(
    const std::optional<http::ProxyChoice>& via, const std::string& scheme) {
  std::string key = via ? scheme + " via " + via->address.to_string() : std::string("direct");
  SharedRootSnapshot roots = options_.roots ? options_.roots() : nullptr;
  std::lock_guard lock(mutex_);
  if (roots != clients_roots_) {
    // Exchanges under way keep their client; new ones get clients that trust the new roots.
    clients_.clear();
    clients_roots_ = roots;
  }
  auto it = clients_.find(key);
  if (it != clients_.end()) return it->second;
  auto client = http::Client::create(settings_for(via, roots));
  if (!client) return pass_error(client);
  clients_.emplace(key, *client);
  return *client;
}

size_t HttpUpstream::connections_opened() const {
  std::lock_guard lock(mutex_);
  size_t n = 0;
  for (const auto& [key, client] : clients_) n += client->connections_opened();
  return n;
}

size_t HttpUpstream::idle_connections() const {
  std::lock_guard lock(mutex_);
  size_t n = 0;
  for (const auto& [key, client] : clients_) n += client->idle_connections();
  return n;
}

size_t HttpUpstream::close_idle_connections() {
  std::vector<std::shared_ptr<http::Client>> clients;
  {
    std::lock_guard lock(mutex_);
    for (const auto& [key, client] : clients_) clients.push_back(client);
  }
  size_t n = 0;
  for (const auto& client : clients) n += client->close_idle_connections();
  return n;
}

boost::asio::awaitable<Result<UpstreamAnswer>> HttpUpstream::send(ExchangeContext& context,
                                                                  http::Request request) {
  auto url = url::Url::parse(request.head.uri.to_string());
  if (!url) {
    co_return std::unexpected(Error::with_context(ProxyError::Upstream, "invalid destination URI",
                                                  std::move(url.error())));
  }
  http::ProxyMatcher matcher = options_.proxy_matcher();
  std::optional<http::ProxyChoice> via = matcher.intercept(*url);
  if (log::enabled(log::Level::Debug)) {
    // Logs show the destination without its query: injected parameters are credentials.
    std::string destination = rebuild_request_uri(request.head.uri).to_string();
    if (via) {
      kLog.debug("upstream HTTP proxy {} intercepts request for {}", via->address.to_string(),
                 destination);
    } else {
      kLog.debug("no upstream HTTP proxy configuration intercepts request to {}", destination);
    }
  }

  std::shared_ptr<http::Client> client;
  if (context.client_tls_config) {
    // A client of this exchange alone: its certificate is not shared with other exchanges.
    http::ClientSettings settings = settings_for(via, options_.roots ? options_.roots() : nullptr);
    settings.client_certificate = context.client_tls_config->certificate;
    settings.max_idle_per_origin = 0;
    auto made = http::Client::create(std::move(settings));
    if (!made) co_return pass_error(made);
    client = std::move(*made);
  } else {
    auto shared = shared_client(via, url->scheme());
    if (!shared) co_return pass_error(shared);
    client = std::move(*shared);
  }

  boost::asio::ip::tcp::endpoint remote;
  http::ClientRequest out;
  out.method = request.head.method;
  out.url = std::move(*url);
  out.target = std::string(request.head.uri.path_and_query());
  out.keep_host = true;
  out.headers = std::move(request.head.headers);
  out.streamed_body = share_body(std::move(request.body));
  out.remote_endpoint = &remote;
  auto response = co_await client->send(std::move(out));
  if (!response) {
    if (via && response.error().is(http::ClientError::Connect)) {
      co_return std::unexpected(
          Error(ProxyError::Upstream,
                fmt::format("TCP connect to HTTP proxy {}:{} failed: {}", via->address.host,
                            via->address.port_or_default(), format_error_chain(response.error()))));
    }
    co_return pass_error(response);
  }
  co_return UpstreamAnswer{std::move(*response), remote};
}

}  // namespace kestro::proxy
