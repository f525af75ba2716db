#pragma once
// Request filter 19, always last: sends the request to the server workload and stores its
// response, or answers 502 itself. The sending is behind `UpstreamSending`.

#include <memory>

#include "proxy/filter.hpp"
#include "proxy/upstream.hpp"

namespace kestro::proxy::filters {

class ConnectToServer final : public Filter {
 public:
  explicit ConnectToServer(std::shared_ptr<UpstreamSending> upstream)
      : upstream_(std::move(upstream)) {}
  std::string_view name() const noexcept override { return "ConnectToServer"; }
  boost::asio::awaitable<void> apply(ExchangeContext& context, WorkloadMessage& message) override;

 private:
  std::shared_ptr<UpstreamSending> upstream_;
};

}  // namespace kestro::proxy::filters
