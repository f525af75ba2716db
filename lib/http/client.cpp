#include "http/client.hpp"

#include <memory>
#include <string>
#include <string_view>

#include "base/timeout.hpp"
#include "http/charset.hpp"
#include "http/client_body.hpp"
#include "http/client_pool.hpp"
#include "http/client_state.hpp"
#include "http/client_tls.hpp"

namespace kestro::http {

namespace asio = boost::asio;
using client_detail::client_error;
using client_detail::ConnectionPool;

namespace {

bool is_redirect(uint16_t status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

bool same_origin(const url::Url& a, const url::Url& b) {
  return a.scheme() == b.scheme() && a.host() == b.host() &&
         a.port_or_known_default() == b.port_or_known_default();
}

// The target of a Location value, resolved against the URL it came from.
Result<url::Url> resolve_location(const url::Url& base, std::string_view location) {
  size_t colon = location.find(':');
  size_t stop = location.find_first_of("/?#");
  bool has_scheme = colon != std::string_view::npos && colon > 0 &&
                    (stop == std::string_view::npos || colon < stop);
  if (has_scheme) return url::Url::parse(location);
  std::string origin = base.scheme() + "://" + base.host_text();
  if (base.port()) origin += ":" + std::to_string(*base.port());
  std::string text;
  if (location.starts_with("//") || location.starts_with("\\\\")) {
    text = base.scheme() + ":" + std::string(location);
  } else if (location.starts_with("/") || location.starts_with("\\")) {
    text = origin + std::string(location);
  } else if (location.starts_with("?")) {
    text = origin + base.path() + std::string(location);
  } else if (location.starts_with("#") || location.empty()) {
    text = origin + base.path() + (base.query() ? "?" + *base.query() : "");
  } else {
    std::string dir = base.path().substr(0, base.path().rfind('/') + 1);
    text = origin + dir + std::string(location);
  }
  return url::Url::parse(text);
}

}  // namespace

asio::awaitable<Result<Response>> Client::send(ClientRequest request) {
  std::shared_ptr<State> state = state_;
  const ClientSettings& settings = state->settings;
  const Clocks& clocks = *settings.clocks;
  if (request.url.scheme() != "http" && request.url.scheme() != "https") {
    co_return std::unexpected(
        client_error(ClientError::InvalidRequest, "unsupported URL scheme", request.url));
  }
  if (!request.url.host() || request.url.host_text().empty()) {
    co_return std::unexpected(
        client_error(ClientError::InvalidRequest, "URL without a host", request.url));
  }
  std::optional<MonotonicTime> deadline;
  if (settings.total_timeout) {
    if (settings.total_timeout->is_zero()) {
      co_return std::unexpected(
          client_error(ClientError::Timeout, "request timed out", request.url));
    }
    deadline = add_clamped(clocks.monotonic_now(), *settings.total_timeout);
  }
  for (uint32_t followed = 0;; ++followed) {
    Result<Response> response = std::unexpected(Error(std::string()));
    if (deadline) {
      auto now = clocks.monotonic_now();
      auto left = now >= *deadline ? Duration::zero() : Duration::from_chrono(*deadline - now);
      auto r = co_await with_timeout(clocks, left, state->exchange(request, deadline));
      if (!r) {
        co_return std::unexpected(
            client_error(ClientError::Timeout, "request timed out", request.url));
      }
      response = std::move(*r);
    } else {
      response = co_await state->exchange(request, deadline);
    }
    if (!response) co_return response;
    uint16_t status = response->head.status;
    auto location = response->head.headers.first("location");
    if (settings.redirects.limit == 0 || !is_redirect(status) || !location) co_return response;
    if (followed >= settings.redirects.limit) {
      co_return std::unexpected(client_error(
          ClientError::Redirect,
          "too many redirects (limit " + std::to_string(settings.redirects.limit) + ")",
          request.url));
    }
    auto next = resolve_location(request.url, *location);
    if (!next || (next->scheme() != "http" && next->scheme() != "https") || !next->host()) {
      co_return std::unexpected(
          client_error(ClientError::Redirect, "redirect to an unusable location", request.url));
    }
    if (!same_origin(request.url, *next)) {
      request.headers.remove("authorization");
      request.headers.remove("cookie");
      request.headers.remove("proxy-authorization");
    }
    bool to_get = (status == 303 && request.method != "HEAD") ||
                  ((status == 301 || status == 302) && request.method == "POST");
    if (to_get) {
      request.method = "GET";
      request.body.reset();
      request.headers.remove("content-length");
      request.headers.remove("content-type");
      request.headers.remove("transfer-encoding");
    }
    request.url = std::move(*next);
    // The redirect response's body is dropped with its connection.
  }
}

Client::Client(std::shared_ptr<State> state) : state_(std::move(state)) {}

Client::~Client() { state_->pool->close(); }

Result<std::shared_ptr<Client>> Client::create(ClientSettings settings) {
  auto state = std::make_shared<State>();
  auto tls = client_detail::make_tls_context(settings);
  if (!tls) return pass_error(tls);
  state->tls = std::move(*tls);
  state->proxy = settings.proxy ? *settings.proxy : ProxyMatcher::system();
  if (!settings.clocks) settings.clocks = system_clocks();
  state->settings = std::move(settings);
  state->pool = std::make_shared<ConnectionPool>(
      state->settings.clocks, state->settings.idle_timeout, state->settings.max_idle_per_origin);
  return std::shared_ptr<Client>(new Client(std::move(state)));
}

const ClientSettings& Client::settings() const noexcept { return state_->settings; }
size_t Client::connections_opened() const noexcept { return state_->opened.load(); }
size_t Client::idle_connections() const { return state_->pool->idle(); }
size_t Client::idle_connections_holding_buffers() const {
  return state_->pool->idle_holding_buffers();
}
size_t Client::close_idle_connections() { return state_->pool->close_idle(); }
TaskGroup& Client::tasks() noexcept { return state_->pool->tasks(); }
}  // namespace kestro::http

namespace kestro::http {

asio::awaitable<Result<std::string>> read_text(Response& response) {
  auto collected = co_await collect_body(*response.body);
  if (!collected) co_return pass_error(collected);
  co_return decode_body_text(collected->data, response.head.headers.first("content-type"));
}

}  // namespace kestro::http
