#include "proxy/filters/directive_fetcher.hpp"

#include "base/logging.hpp"
#include "proxy/error.hpp"

namespace kestro::proxy {

namespace {

class UnavailableDirectives final : public DirectiveResolving {
 public:
  boost::asio::awaitable<std::expected<directive::AgentProxyDirective, DirectiveFetchError>>
  resolve(const ExchangeContext&, const directive::DirectiveRequest&) override {
    co_return std::unexpected(DirectiveFetchError{DirectiveFetchErrorKind::CannotGetDirective,
                                                  "No control plane is configured."});
  }
  std::optional<std::expected<directive::AgentProxyDirective, DirectiveFetchError>> resolve_now(
      const ExchangeContext&, const directive::DirectiveRequest&) override {
    return std::unexpected(DirectiveFetchError{DirectiveFetchErrorKind::CannotGetDirective,
                                               "No control plane is configured."});
  }
};

}  // namespace

std::shared_ptr<DirectiveResolving> unavailable_directive_resolution() {
  static const auto resolution = std::make_shared<UnavailableDirectives>();
  return resolution;
}

}  // namespace kestro::proxy

namespace kestro::proxy::filters {

namespace {
constexpr log::Target kLog{"kestro_proxy::protocols::http::filters::directive_fetcher"};
}

std::optional<boost::asio::awaitable<void>> DirectiveFetcher::start(ExchangeContext& context,
                                                                    WorkloadMessage& message) {
  kLog.debug("DirectiveFetcher filter start.");
  if (!message.request || context.directive) return std::nullopt;
  auto destination = destination_from_headers(context);
  if (!destination) {
    kLog.error("Could not build directive req for {}: {}", context.request_uri.to_string(),
               destination.error().message());
    context.severity = EventSeverity::Warning;
    return std::nullopt;
  }
  const ProxiedConnection& connection = *context.connection_info;
  context.directive_request =
      directive::DirectiveRequest::make(connection.client_address, destination->host,
                                        destination->port, "TCP", connection.proxy_port);
  auto known = resolver_->resolve_now(context, *context.directive_request);
  if (!known) return fetch(context);
  take_resolution(context, std::move(*known));
  return std::nullopt;
}

boost::asio::awaitable<void> DirectiveFetcher::fetch(ExchangeContext& context) {
  auto resolved = co_await resolver_->resolve(context, *context.directive_request);
  take_resolution(context, std::move(resolved));
}

void DirectiveFetcher::take_resolution(
    ExchangeContext& context,
    std::expected<directive::AgentProxyDirective, DirectiveFetchError> resolved) {
  if (resolved) {
    context.set_directive(std::move(*resolved));
  } else {
    const DirectiveFetchError& error = resolved.error();
    switch (error.kind) {
      case DirectiveFetchErrorKind::CannotGetDirective:
        context.severity = EventSeverity::Warning;
        break;
      case DirectiveFetchErrorKind::CannotParseDirective:
        kLog.error("Unable to parse directive: {}", error.text);
        context.severity = EventSeverity::Error;
        context.reason = "Kestro: Unable to parse directive.";
        break;
      case DirectiveFetchErrorKind::CannotGetCredential:
        kLog.error("Unable to fetch directive credential: {}", error.text);
        context.severity = EventSeverity::Error;
        context.reason = "Kestro: Unable to fetch directive credential.";
        break;
      case DirectiveFetchErrorKind::DirectiveHostMismatch:
        kLog.error("{}", error.text);
        context.severity = EventSeverity::Error;
        context.reason = "Kestro: Directive host doesn't match original host: " + error.text + ".";
        break;
    }
  }
  kLog.debug("DirectiveFetcher filter end.");
}

}  // namespace kestro::proxy::filters
