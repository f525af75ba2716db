#pragma once
// What the directive fetch filter needs of directive resolution: the directive for a directive
// request (the directive cache first, then the control plane), or why there is none.

#include <expected>
#include <optional>
#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "directive/model.hpp"
#include "directive/request.hpp"
#include "proxy/exchange.hpp"

namespace kestro::proxy {

enum class DirectiveFetchErrorKind : uint8_t {
  CannotGetDirective = 0,
  CannotParseDirective = 1,
  CannotGetCredential = 2,
  DirectiveHostMismatch = 3,
};

struct DirectiveFetchError {
  DirectiveFetchErrorKind kind = DirectiveFetchErrorKind::CannotGetDirective;
  std::string text;
};

class DirectiveResolving {
 public:
  virtual ~DirectiveResolving() = default;
  // Resolves the directive of `request` for the exchange (its connection facts, connection
  // record and collaborators).
  virtual boost::asio::awaitable<std::expected<directive::AgentProxyDirective, DirectiveFetchError>>
  resolve(const ExchangeContext& context, const directive::DirectiveRequest& request) = 0;
  // The same answer when it is at hand without waiting; nothing when `resolve` must be awaited.
  virtual std::optional<std::expected<directive::AgentProxyDirective, DirectiveFetchError>>
  resolve_now(const ExchangeContext&, const directive::DirectiveRequest&) {
    return std::nullopt;
  }
};

// Fails every resolution with CannotGetDirective (a chain built without a control plane).
std::shared_ptr<DirectiveResolving> unavailable_directive_resolution();

}  // namespace kestro::proxy
