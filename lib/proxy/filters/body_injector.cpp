#include "proxy/filters/body_injector.hpp"

#include <fmt/format.h>

#include "base/logging.hpp"
#include "proxy/filters/http_inject.hpp"
#include "json/value.hpp"
#include "json/writer.hpp"
#include "proxy/exchange/body_codec.hpp"
#include "url/percent.hpp"

namespace kestro::proxy::filters {

namespace {

constexpr log::Target kLog{"kestro_proxy::protocols::http::filters::body_injector"};
constexpr FilterEntry kEntry{
    .log_name = "BodyInjector", .log = kLog, .request = needed(), .directive = needed()};

struct BodyFailure {
  std::string message;
  EventSeverity severity;
};

std::optional<std::string> apply_form_body_filter(const types::BodyFilter& filter,
                                                  std::vector<url::FormPair>& pairs) {
  if (!filter.path()) return "Tried modifying a body without a 'path' field in the body filter";
  const std::string& name = *filter.path();
  if (filter.action() == types::InjectAction::Delete) {
    std::erase_if(pairs, [&](const url::FormPair& p) { return p.first == name; });
    return std::nullopt;
  }
  if (!filter.value()) return "Body filter is missing its value field";
  for (auto& pair : pairs) {
    if (pair.first == name) {
      pair.second = *filter.value();
      return std::nullopt;
    }
  }
  pairs.emplace_back(name, *filter.value());
  return std::nullopt;
}

// Reads, edits and re-encodes the body. On failure the body is the one received: untouched, or
// the bytes already read put back as they were.
boost::asio::awaitable<std::optional<BodyFailure>> inject_body(
    http::Request& request, types::HttpContentType::Kind kind,
    const std::vector<types::BodyFilter>& filters) {
  auto codec = decoder_for_content_encoding(request.head.headers);
  if (!codec) {
    co_return BodyFailure{
        fmt::format("Kestro was unable to decode the request body: {}", codec.error().message()),
        EventSeverity::Warning};
  }
  http::SizeHint hint = request.body->size_hint();
  if (!hint.upper) {
    co_return BodyFailure{
        "Request body size unknown. No body introspection/injection attempted by Kestro.",
        EventSeverity::Warning};
  }
  if (*hint.upper > kBodyIntrospectionLimit) {
    co_return BodyFailure{
        "Request body size exceeded Kestro's introspection size. No body "
        "introspection/injection attempted.",
        EventSeverity::Warning};
  }
  auto collected = co_await http::collect_body(*request.body);
  if (!collected) {
    request.body = http::empty_body();
    co_return BodyFailure{
        fmt::format("Kestro unable to read body: {}.", format_error_chain(collected.error())),
        EventSeverity::Error};
  }
  std::string raw = std::move(collected->data);
  std::string decoded = raw;
  if (auto ok = decode_body(codec->get(), decoded); !ok) {
    request.body = http::memory_body(std::move(raw));
    co_return BodyFailure{fmt::format("Kestro was unable to decode the request body: {}.",
                                      format_error_chain(ok.error())),
                          EventSeverity::Warning};
  }
  std::string text;
  std::optional<std::string> filter_error;
  if (kind == types::HttpContentType::Kind::Json) {
    auto value = json::parse_json_value(decoded);
    if (!value) {
      request.body = http::memory_body(std::move(raw));
      co_return BodyFailure{"Kestro unable to parse JSON in the request body.",
                            EventSeverity::Warning};
    }
    for (const auto& filter : filters) {
      if (auto ok = apply_json_body_filter(filter, *value); !ok) {
        filter_error = ok.error().message();
        break;
      }
    }
    if (!filter_error) text = json::to_compact_json(*value, json::NumberForm::source_text);
  } else {
    auto pairs = url::parse_form_urlencoded(decoded);
    for (const auto& filter : filters) {
      filter_error = apply_form_body_filter(filter, pairs);
      if (filter_error) break;
    }
    if (!filter_error) {
      for (const auto& [name, value] : pairs) url::append_form_pair(text, name, value);
    }
  }
  if (filter_error) {
    // Nothing of a half-applied edit is sent: the body stays as received.
    request.body = http::memory_body(std::move(raw));
    co_return BodyFailure{std::move(*filter_error), EventSeverity::Error};
  }
  if (codec->get() != nullptr) {
    auto encoded = (*codec)->encode(text);
    if (!encoded) {
      request.body = http::memory_body(std::move(raw));
      co_return BodyFailure{
          fmt::format("could not re-encode request body: {}", encoded.error().message()),
          EventSeverity::Error};
    }
    text = std::move(*encoded);
  }
  std::string length = std::to_string(text.size());
  request.body = http::memory_body(std::move(text));
  request.head.headers.remove("transfer-encoding");
  (void)request.head.headers.set("content-length", length);
  co_return std::nullopt;
}

}  // namespace

const FilterEntry& BodyInjector::entry() const noexcept { return kEntry; }

Started BodyInjector::start(ExchangeContext& context, WorkloadMessage& message) {
  // The exchanges with nothing for this filter end here, without a coroutine.
  const auto* inject = http_inject_of(context.resolved.directive->server_workload.filters);
  if (!inject || inject->body_filters.empty()) {
    kLog.debug("No HTTP body injection in the directive.");
    return Finish::Stopped;
  }
  return work(context, message);
}

boost::asio::awaitable<Finish> BodyInjector::work(ExchangeContext& context,
                                                  WorkloadMessage& message) {
  // `start` has seen a request and the directive's body injection.
  const auto* inject = http_inject_of(context.resolved.directive->server_workload.filters);
  std::string path(message.request->head.uri.path());
  if (path.empty()) path = "/";
  if (!types::body_filters_for_path(inject->match_filter, inject->body_filters, path))
    co_return Finish::Stopped;
  if (!inject->content_type) {
    std::string text = "Directive is missing content type. Unable to parse request body.";
    kLog.error("{}", text);
    record_event_failure(context, AccessPolicyExceptionCode::CredentialNotApplicable,
                         std::move(text), EventSeverity::Warning);
    co_return Finish::Stopped;
  }
  if (inject->content_type->kind == types::HttpContentType::Kind::Unsupported) {
    std::string text = fmt::format(
        "Directive contains an unsupported content type: {}. Unable to parse request body.",
        inject->content_type->unsupported);
    kLog.error("{}", text);
    record_event_failure(context, AccessPolicyExceptionCode::CredentialNotApplicable,
                         std::move(text), EventSeverity::Warning);
    co_return Finish::Stopped;
  }
  auto resolved = co_await resolve_for_injection(
      context, *credentials_, kLog, {.error_log_prefix = "Resolve variables failed: "});
  if (!resolved) co_return Finish::Stopped;
  const auto* resolved_inject = http_inject_of(*resolved);
  if (!resolved_inject || !resolved_inject->content_type) co_return Finish::Stopped;
  auto filters = types::body_filters_for_path(resolved_inject->match_filter,
                                              resolved_inject->body_filters, path);
  if (!filters) co_return Finish::Stopped;
  auto failure =
      co_await inject_body(*message.request, resolved_inject->content_type->kind, *filters);
  if (failure) {
    kLog.error("Could not parse the HTTP body: {}", failure->message);
    record_event_failure(context, AccessPolicyExceptionCode::CredentialNotApplicable,
                         std::move(failure->message), failure->severity);
    co_return Finish::Stopped;
  }
  record_injection_success(context);
  co_return Finish::Completed;
}

}  // namespace kestro::proxy::filters
