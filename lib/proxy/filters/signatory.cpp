#include "proxy/filters/signatory.hpp"

#include <sstream>

#include <fmt/format.h>

#include "aws/resign.hpp"
#include "base/logging.hpp"
#include "proxy/filters/http_inject.hpp"
#include "proxy/upstream/upstream.hpp"
#include "types/net_signature.hpp"

namespace kestro::proxy::filters {

namespace {

constexpr log::Target kLog{"kestro_proxy::protocols::http::filters::signatory"};
constexpr FilterEntry kEntry{
    .log_name = "Signatory", .log = kLog, .request = needed(), .directive = needed()};

// "what: cause; cause" — the step's message with the causes that explain it.
std::string step_message(const Error& error) {
  std::string text = error.message();
  if (error.cause()) text += ": " + format_error_chain(*error.cause());
  return text;
}

void signing_failure(ExchangeContext& context, std::string reason) {
  kLog.error("{}", reason);
  record_event_failure(context, AccessPolicyExceptionCode::CredentialNotApplicable,
                       std::move(reason), EventSeverity::Error);
}

void parameter_failure(ExchangeContext& context, std::string reason) {
  kLog.error("{}", reason);
  record_tavel_api_failure(context, TavelApiExceptionCode::CredentialUnavailable, std::move(reason),
                           EventSeverity::Error);
}

}  // namespace

const FilterEntry& Signatory::entry() const noexcept { return kEntry; }

Started Signatory::start(ExchangeContext& context, WorkloadMessage& message) {
  // The exchanges with nothing for this filter end here, without a coroutine.
  const auto* inject = http_inject_of(context.resolved.directive->server_workload.filters);
  if (!inject) {
    kLog.debug("No HTTP injection filters in the directive.");
    return Finish::Stopped;
  }
  if (!inject->signature) {
    kLog.debug(
        "No signature kind specified in inject filters, request won't be signed for a specific "
        "service.");
    return Finish::Stopped;
  }
  return work(context, message);
}

boost::asio::awaitable<Finish> Signatory::work(ExchangeContext& context, WorkloadMessage& message) {
  // `start` has seen a request and the directive's signature kind.
  // The resolution failure is logged by the parameter failure record itself.
  auto resolved =
      co_await resolve_for_injection(context, *credentials_, kLog, {.error_log_prefix = ""});
  if (!resolved) {
    if (context.event.reason) kLog.error("{}", *context.event.reason);
    co_return Finish::Stopped;
  }
  const auto* resolved_inject = http_inject_of(*resolved);
  if (!resolved_inject || !resolved_inject->signature) {
    signing_failure(context, "Signature information is missing after resolving variables");
    co_return Finish::Stopped;
  }
  // A copy: the resolved filters are the exchange's, and the signing parameters take theirs.
  types::SignatureKind signature = *resolved_inject->signature;
  const auto& aws = signature.aws;
  if (!aws.access_key_id.is_resolved() || !aws.secret_access_key.is_resolved() ||
      !aws.session_token.is_resolved()) {
    std::ostringstream shown;
    shown << signature;  // credential fields show only their redacted forms
    parameter_failure(context, "Unresolved variables found during signing: " + shown.str());
    co_return Finish::Stopped;
  }
  std::string service = aws.service_name.name;
  std::string version(aws::display_name(aws.version));

  // The request leaves the message for the signing steps and always comes back.
  http::Request request = std::move(*message.request);
  message.request.reset();
  // Hop-by-hop headers never reach the server, so they must not be signed either.
  strip_hop_by_hop_headers(request.head.headers);
  Status signed_ok;
  auto params = types::build_signing_params(std::move(signature), clocks_->wall_now());
  if (!params) {
    signed_ok = std::unexpected(
        Error("Failed to get signing parameters: " + format_error_chain(params.error())));
  } else {
    signed_ok = co_await aws::resign_request(request, *params);
  }
  message.request = std::move(request);
  if (!signed_ok) {
    signing_failure(context, fmt::format("Error signing for {} {}: {}", service, version,
                                         step_message(signed_ok.error())));
    co_return Finish::Stopped;
  }
  record_injection_success(context);
  co_return Finish::Completed;
}

}  // namespace kestro::proxy::filters
