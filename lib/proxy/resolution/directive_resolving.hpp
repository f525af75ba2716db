#pragma once
// What the directive fetch filter needs of directive resolution: the directive for a directive
// request (the directive cache first, then the control plane), or why there is none.

#include <optional>
#include <memory>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "base/error.hpp"
#include "directive/model.hpp"
#include "directive/request.hpp"
#include "proxy/exchange/exchange.hpp"

namespace kestro::proxy {

// Why a directive request has no directive; each error's message is the text the proxy shows
// and logs for it, and its causes are the control plane's.
enum class DirectiveError : uint8_t {
  CannotGetDirective = 0,
  CannotParseDirective = 1,
  CannotGetCredential = 2,  // answered by the filters; `resolve_directive` never makes it
  DirectiveHostMismatch = 3,
};
constexpr std::string_view error_domain(DirectiveError) { return "directive_resolution"; }

class DirectiveResolving {
 public:
  virtual ~DirectiveResolving() = default;
  // Resolves the directive of `request` for the exchange (its connection facts, connection
  // record and collaborators). A resolution that gathers the client's assessments leaves them in
  // `context.resolved.assessments`, for the exchange's credential resolution.
  virtual boost::asio::awaitable<Result<directive::AgentProxyDirective>> resolve(
      ExchangeContext& context, const directive::DirectiveRequest& request) = 0;
  // The same answer when it is at hand without waiting; nothing when `resolve` must be awaited.
  virtual std::optional<Result<directive::AgentProxyDirective>> resolve_now(
      const ExchangeContext&, const directive::DirectiveRequest&) {
    return std::nullopt;
  }
};

// Fails every resolution with CannotGetDirective (a chain built without a control plane).
std::shared_ptr<DirectiveResolving> unavailable_directive_resolution();

}  // namespace kestro::proxy
