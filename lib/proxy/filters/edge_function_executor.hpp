#pragma once
// Request filter 10: runs the directive's edge functions, one after the other in directive
// order, before the injectors resolve their variables. A function whose outputs are all present
// in the credentials cache is skipped; the first failure is recorded (reason, severity Error)
// and ends the step.

#include <memory>
#include <string>

#include "credentials/caches.hpp"
#include "proxy/resolution/edge_functions.hpp"
#include "proxy/exchange/filter.hpp"

namespace kestro::proxy::filters {

inline constexpr std::string_view kEdgeFunctionExecutorName = "EdgeFunctionExecutor (HTTP context)";

class EdgeFunctionExecutor final : public Filter {
 public:
  // Without a runner the step ends at its preconditions (no control plane to run against).
  EdgeFunctionExecutor(credentials::SharedCredentialsCache cache,
                       std::shared_ptr<EdgeFunctionRunning> runner)
      : cache_(std::move(cache)), runner_(std::move(runner)) {}
  std::string_view name() const noexcept override { return "EdgeFunctionExecutor"; }
  const FilterEntry& entry() const noexcept override;
  Started start(ExchangeContext& context, WorkloadMessage& message) override;

 private:
  // The whole work, awaited, for an exchange that `start` does not settle.
  boost::asio::awaitable<Finish> work(ExchangeContext& context);
  boost::asio::awaitable<bool> is_cached(const directive::AgentProxyDirective& directive,
                                         const directive::EdgeFunction& function,
                                         const assessment::Assessments& assessments,
                                         const ExchangeContext& context);

  credentials::SharedCredentialsCache cache_;
  std::shared_ptr<EdgeFunctionRunning> runner_;
};

}  // namespace kestro::proxy::filters
