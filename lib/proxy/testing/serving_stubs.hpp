#pragma once
// Collaborators for serving the proxy without a network: an upstream that answers every request
// "ok" without reading it, and a name lookup that knows only literal addresses.

#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "proxy/exchange/dns.hpp"
#include "proxy/http1/http_handler.hpp"

namespace kestro::proxy::testing {

class AnswerOk final : public UpstreamSending {
 public:
  boost::asio::awaitable<Result<UpstreamAnswer>> send(ExchangeContext&, http::Request) override {
    http::Response response;
    response.body = http::memory_body("ok");
    co_return UpstreamAnswer{std::move(response), std::nullopt};
  }
};

class LiteralLookup final : public DnsForwardLookup {
 public:
  boost::asio::awaitable<Result<boost::asio::ip::tcp::endpoint>> resolve(
      std::string address) override {
    if (auto literal = literal_socket_address(address)) co_return *literal;
    co_return fail("unknown host");
  }
  std::optional<Result<boost::asio::ip::tcp::endpoint>> resolve_now(
      std::string_view address) override {
    if (auto literal = literal_socket_address(address)) return *literal;
    return std::nullopt;
  }
};

// Handler options serving with the two stubs above and fresh metrics.
inline HttpHandlerOptions stub_serving_options() {
  HttpHandlerOptions options;
  options.services.upstream = std::make_shared<AnswerOk>();
  options.services.dns = std::make_shared<LiteralLookup>();
  options.services.metrics = std::make_shared<ProxyMetrics>();
  return options;
}

}  // namespace kestro::proxy::testing
