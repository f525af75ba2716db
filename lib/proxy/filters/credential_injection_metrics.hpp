#pragma once
// Request filter 16: counts each exchange that attempted credential injection, as "success"
// when every attempt succeeded and "failure" otherwise.

#include <memory>

#include "proxy/exchange/filter.hpp"
#include "proxy/exchange/protocol.hpp"

namespace kestro::proxy::filters {

class CredentialInjectionMetrics final : public ImmediateFilter {
 public:
  explicit CredentialInjectionMetrics(std::shared_ptr<ProxyMetrics> metrics)
      : metrics_(std::move(metrics)) {}
  std::string_view name() const noexcept override { return "CredentialInjectionMetrics"; }
  const FilterEntry& entry() const noexcept override;

 private:
  Finish run(ExchangeContext& context, WorkloadMessage& message) override;
  std::shared_ptr<ProxyMetrics> metrics_;
};

}  // namespace kestro::proxy::filters
