#pragma once
// Request filter 15: replaces the tool's AWS signature by one made with the workload's credentials (V4 or V4a; unsigned, whole-payload and streamed uploads).

#include <memory>

#include "base/clock.hpp"
#include "proxy/resolution/credential_resolution.hpp"
#include "proxy/exchange/filter.hpp"

namespace kestro::proxy::filters {

class Signatory final : public Filter {
 public:
  Signatory(std::shared_ptr<CredentialResolving> credentials, std::shared_ptr<const Clocks> clocks)
      : credentials_(std::move(credentials)), clocks_(std::move(clocks)) {}
  std::string_view name() const noexcept override { return "Signatory"; }
  const FilterEntry& entry() const noexcept override;
  Started start(ExchangeContext& context, WorkloadMessage& message) override;

 private:
  // The whole work, awaited, for an exchange that `start` does not settle.
  boost::asio::awaitable<Finish> work(ExchangeContext& context, WorkloadMessage& message);
  std::shared_ptr<CredentialResolving> credentials_;
  std::shared_ptr<const Clocks> clocks_;  // the signing time
};

}  // namespace kestro::proxy::filters
