#pragma once
// Request filter 2: copies the request's facts into the context for the access event (time,
// URI, method, version and the headers with sensitive values masked).

#include <memory>

#include "base/clock.hpp"
#include "proxy/exchange/filter.hpp"

namespace kestro::proxy::filters {

class ContextSetter final : public ImmediateFilter {
 public:
  explicit ContextSetter(std::shared_ptr<const Clocks> clocks) : clocks_(std::move(clocks)) {}
  std::string_view name() const noexcept override { return "ContextSetter"; }
  const FilterEntry& entry() const noexcept override;

 private:
  Finish run(ExchangeContext& context, WorkloadMessage& message) override;
  std::shared_ptr<const Clocks> clocks_;
};

// "2025-03-01T12:00:00.123Z": UTC, exactly three fraction digits.
std::string rfc3339_millis(SystemTime time);

}  // namespace kestro::proxy::filters
