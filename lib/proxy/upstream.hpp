#pragma once
// How the last request filter reaches the server workload. The pooled HTTP/1.1 clients plug in
// here; until a sender is configured, requests are answered 502.

#include <memory>
#include <optional>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "base/error.hpp"
#include "http/message.hpp"
#include "proxy/exchange.hpp"

namespace kestro::proxy {

struct UpstreamAnswer {
  http::Response response;
  std::optional<boost::asio::ip::tcp::endpoint> server_address;
};

class UpstreamSending {
 public:
  virtual ~UpstreamSending() = default;
  virtual boost::asio::awaitable<Result<UpstreamAnswer>> send(ExchangeContext& context,
                                                              http::Request request) = 0;
};

// Fails every request with "No connection to the server workload is configured.".
std::shared_ptr<UpstreamSending> unconfigured_upstream();

// Removes the hop-by-hop headers of a message that is passed on: "connection" and every header
// it names, "proxy-authorization", "proxy-connection", "keep-alive", "te", "trailer" and
// "upgrade".
void strip_hop_by_hop_headers(http::HeaderMap& headers);

}  // namespace kestro::proxy
