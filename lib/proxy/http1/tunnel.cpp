#include "proxy/http1/tunnel.hpp"

#include "base/logging.hpp"
#include "proxy/http1/connection_takeover.hpp"
#include "proxy/exchange/error.hpp"
#include "proxy/exchange/host.hpp"

namespace kestro::proxy {

namespace {

constexpr log::Target kLog{"kestro_proxy::protocols::http::connect"};

class ClosingTunnel final : public TunnelHandling {
 public:
  boost::asio::awaitable<std::unique_ptr<ConnectionTakeover>> run_tunnel(
      boost::asio::ip::tcp::socket& socket, std::string, TunnelParameters parameters) override {
    kLog.warn("No tunnel handler is configured; closing the tunnel to {}:{}.",
              parameters.target_host, parameters.target_port);
    boost::system::error_code ignored;
    socket.close(ignored);
    co_return nullptr;
  }
};

}  // namespace

Result<std::pair<std::string, uint16_t>> parse_connect_authority(const http::RequestUri& target) {
  // Only the authority form names a tunnel's end ("CONNECT http://h:443/" does not).
  if (target.form() != http::UriForm::Authority) {
    return fail(ProxyError::Host, "CONNECT target is not an authority");
  }
  std::string_view authority = target.host_and_port();
  std::string_view host;
  std::string_view rest;
  if (!authority.empty() && authority.front() == '[') {
    size_t close = authority.find(']');
    if (close == std::string_view::npos) return fail(ProxyError::Host, "invalid CONNECT target");
    host = authority.substr(0, close + 1);
    rest = authority.substr(close + 1);
  } else {
    size_t colon = authority.find(':');
    host = authority.substr(0, colon);
    rest = colon == std::string_view::npos ? std::string_view() : authority.substr(colon);
  }
  if (host.empty() || rest.size() < 2 || rest.front() != ':') {
    return fail(ProxyError::Host, "CONNECT target without host or port");
  }
  auto port = parse_port_digits(rest.substr(1));
  // Port 0 names no service: nothing can be connected to it.
  if (!port || *port == 0) return fail(ProxyError::Host, "invalid CONNECT port");
  if (host.front() == '[') {
    // An IPv6 literal only.
    auto checked = parse_host_header(std::string(host) + ":0");
    if (!checked) return pass_error(checked);
  } else if (!is_forwardable_host_name(host)) {
    // Names with an underscore or a trailing dot are tunnelled as the tool asked; anything else
    // (spaces, non-ASCII, other punctuation) names no host.
    return fail(ProxyError::Host, "invalid CONNECT host");
  }
  return std::pair<std::string, uint16_t>{std::string(host), *port};
}

std::shared_ptr<TunnelHandling> closing_tunnel_handler() {
  static const auto handler = std::make_shared<ClosingTunnel>();
  return handler;
}

}  // namespace kestro::proxy
