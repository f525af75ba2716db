#pragma once
// How the last request filter reaches the server workload. The pooled HTTP/1.1 clients plug in
// here; until a sender is configured, requests are answered 502.

#include <memory>
#include <optional>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "base/error.hpp"
#include "http/message.hpp"
#include "proxy/exchange/exchange.hpp"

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
// Linear in the fields and the options they list.
void strip_hop_by_hop_headers(http::HeaderMap& headers);
// The fields and listed options the strip has looked at on this thread so far: tests check with
// it that the work stays linear in the message.
size_t hop_by_hop_strip_work() noexcept;

}  // namespace kestro::proxy
