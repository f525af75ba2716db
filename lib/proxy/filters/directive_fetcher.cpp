#include "proxy/filters/directive_fetcher.hpp"

#include "base/logging.hpp"
#include "proxy/exchange/error.hpp"

namespace kestro::proxy {

namespace {

class UnavailableDirectives final : public DirectiveResolving {
 public:
  boost::asio::awaitable<Result<directive::AgentProxyDirective>> resolve(
      ExchangeContext&, const directive::DirectiveRequest&) override {
    co_return fail(DirectiveError::CannotGetDirective, "No control plane is configured.");
  }
  std::optional<Result<directive::AgentProxyDirective>> resolve_now(
      const ExchangeContext&, const directive::DirectiveRequest&) override {
    return fail(DirectiveError::CannotGetDirective, "No control plane is configured.");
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
constexpr FilterEntry kEntry{.log_name = "DirectiveFetcher", .log = kLog, .request = needed()};
}  // namespace

const FilterEntry& DirectiveFetcher::entry() const noexcept { return kEntry; }

Started DirectiveFetcher::start(ExchangeContext& context, WorkloadMessage&) {
  if (context.resolved.directive) return Finish::Stopped;  // the exchange has its directive
  auto destination = destination_from_headers(context);
  if (!destination) {
    kLog.error("Could not build directive req for {}: {}", context.request.uri.to_string(),
               destination.error().message());
    context.event.severity = EventSeverity::Warning;
    return Finish::Stopped;
  }
  const ProxiedConnection& connection = *context.connection_info;
  context.resolved.request = std::make_shared<const directive::DirectiveRequest>(
      directive::DirectiveRequest::make(connection.client_address, destination->host,
                                        destination->port, "TCP", connection.proxy_port));
  auto known = resolver_->resolve_now(context, *context.resolved.request);
  if (!known) return fetch(context);
  return take_resolution(context, std::move(*known));
}

boost::asio::awaitable<Finish> DirectiveFetcher::fetch(ExchangeContext& context) {
  auto resolved = co_await resolver_->resolve(context, *context.resolved.request);
  co_return take_resolution(context, std::move(resolved));
}

Finish DirectiveFetcher::take_resolution(ExchangeContext& context,
                                         Result<directive::AgentProxyDirective> resolved) {
  if (resolved) {
    context.set_directive(std::move(*resolved));
  } else {
    const Error& error = resolved.error();
    const std::string& text = error.message();
    if (error.is(DirectiveError::CannotParseDirective)) {
      kLog.error("Unable to parse directive: {}", text);
      context.event.severity = EventSeverity::Error;
      context.event.reason = "Kestro: Unable to parse directive.";
    } else if (error.is(DirectiveError::CannotGetCredential)) {
      kLog.error("Unable to fetch directive credential: {}", text);
      context.event.severity = EventSeverity::Error;
      context.event.reason = "Kestro: Unable to fetch directive credential.";
    } else if (error.is(DirectiveError::DirectiveHostMismatch)) {
      kLog.error("{}", text);
      context.event.severity = EventSeverity::Error;
      context.event.reason = "Kestro: Directive host doesn't match original host: " + text + ".";
    } else {
      // CannotGetDirective, or any other failure of the resolution: the exchange goes on.
      context.event.severity = EventSeverity::Warning;
    }
  }
  return Finish::Completed;
}

}  // namespace kestro::proxy::filters
