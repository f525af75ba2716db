#pragma once
// Request filter 19, always last: sends the request to the server workload that
// DestinationSetter named and stores its response (streamed), or answers itself: 502 for a
// client certificate over plain HTTP, 504 when the server cannot be reached. The sending is
// behind `UpstreamSending` (the pooled HTTP/1.1 clients in production).

#include <memory>

#include "proxy/exchange/filter.hpp"
#include "proxy/upstream/upstream.hpp"

namespace kestro::proxy::filters {

inline constexpr std::string_view kMtlsOverHttpMessage =
    "mTLS configuration is provided but the server workload URI scheme is HTTP";
inline constexpr std::string_view kUpstreamFailurePrefix =
    "Error occurred while attempting to connect to the server workload: ";

class ConnectToServer final : public Filter {
 public:
  explicit ConnectToServer(std::shared_ptr<UpstreamSending> upstream)
      : upstream_(std::move(upstream)) {}
  std::string_view name() const noexcept override { return "ConnectToServer"; }
  const FilterEntry& entry() const noexcept override;
  Started start(ExchangeContext& context, WorkloadMessage& message) override;

 private:
  // The whole send, from the request's hand-over to the stored response (or the answer).
  boost::asio::awaitable<Finish> send_out_request(ExchangeContext& context,
                                                  WorkloadMessage& message);

  std::shared_ptr<UpstreamSending> upstream_;
};

}  // namespace kestro::proxy::filters
