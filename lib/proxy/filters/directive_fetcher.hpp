#pragma once
// Request filter 5: resolves the directive of the exchange from its destination. Without a
// directive the exchange goes on; only the reason is recorded.

#include <memory>

#include "proxy/resolution/directive_resolving.hpp"
#include "proxy/exchange/filter.hpp"

namespace kestro::proxy::filters {

class DirectiveFetcher final : public Filter {
 public:
  explicit DirectiveFetcher(std::shared_ptr<DirectiveResolving> resolver)
      : resolver_(std::move(resolver)) {}
  std::string_view name() const noexcept override { return "DirectiveFetcher"; }
  const FilterEntry& entry() const noexcept override;
  Started start(ExchangeContext& context, WorkloadMessage& message) override;

 private:
  boost::asio::awaitable<Finish> fetch(ExchangeContext& context);
  static Finish take_resolution(ExchangeContext& context,
                                Result<directive::AgentProxyDirective> resolved);
  std::shared_ptr<DirectiveResolving> resolver_;
};

}  // namespace kestro::proxy::filters
