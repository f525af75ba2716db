#include "proxy/filters/http_data_collector.hpp"

#include <variant>

#include <fmt/format.h>

#include "aws/authorization.hpp"
#include "base/ascii.hpp"
#include "base/logging.hpp"
#include "json/writer.hpp"
#include "proxy/exchange/body_codec.hpp"
#include "proxy/exchange/error.hpp"
#include "types/net_collect_value.hpp"

namespace kestro::proxy::filters {

namespace {

constexpr log::Target kLog{"kestro_proxy::protocols::http::filters::http_data_collector"};
constexpr FilterEntry kEntry{
    .log_name = "HttpDataCollector",
    .log = kLog,
    .request = needed("No HTTP request in the workload message, skipping filter."),
    .directive = needed("No directive in the context, skipping filter.")};

// Replaces every "%2F" (upper-case F only) by "/".
std::string unescape_slashes(std::string_view value) {
  std::string out;
  out.reserve(value.size());
  for (size_t i = 0; i < value.size(); ++i) {
    if (value.compare(i, 3, "%2F") == 0) {
      out.push_back('/');
      i += 2;
    } else {
      out.push_back(value[i]);
    }
  }
  return out;
}

// The first pair named exactly `X-Amz-Credential` (not decoded); a pair without "=" has the
// empty value.
std::optional<std::string_view> credential_parameter(std::string_view query) {
  while (true) {
    size_t amp = query.find('&');
    std::string_view pair = query.substr(0, amp);
    size_t eq = pair.find('=');
    std::string_view name = pair.substr(0, eq);
    if (name == "X-Amz-Credential") {
      return eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1);
    }
    if (amp == std::string_view::npos) return std::nullopt;
    query.remove_prefix(amp + 1);
  }
}

bool needs_body(const std::vector<directive::CollectRequest>& collect) {
  for (const auto& r : collect) {
    if (const auto* http = std::get_if<types::NonIdentityHttpCollectRequest>(&r.kind)) {
      if (std::holds_alternative<types::BodyAsJson>(*http)) return true;
    }
  }
  return false;
}

std::optional<std::string> body_value(const json::JsonValue* body, const types::BodyAsJson& r) {
  if (body == nullptr) return std::nullopt;
  auto value = types::json_value_at_path(*body, r.path);
  if (!value) kLog.warn("Couldn't find path '{}' in JSON body", r.path.text());
  return value;
}

}  // namespace

std::optional<std::string> get_header_text(const http::HeaderMap& headers, std::string_view name) {
  const http::HeaderEntry* entry = headers.find(name);
  if (entry == nullptr) return std::nullopt;
  if (!ascii::is_visible_or_blank(entry->value)) {
    kLog.warn("HTTP header '{}' contains non-ascii characters, can't convert to string: {}", name,
              "failed to convert header to a str");
    return std::nullopt;
  }
  return entry->value;
}

std::optional<std::string> get_sigv4_access_key_id(const http::RequestHead& request,
                                                   std::string_view header_name) {
  if (auto text = get_header_text(request.headers, header_name)) {
    auto id = aws::access_key_id_from_authorization(*text);
    if (!id) {
      kLog.warn("Couldn't parse access key ID from header: {}", id.error().message());
      return std::nullopt;
    }
    return std::move(*id);
  }
  auto query = request.uri.query();
  if (!query) {
    kLog.warn("No query parameters when looking for SigV4 Access Key ID");
    return std::nullopt;
  }
  auto credential = credential_parameter(*query);
  if (!credential) return std::nullopt;
  auto id = aws::access_key_from_credential(unescape_slashes(*credential));
  if (!id) {
    kLog.warn("Couldn't parse access key ID from query parameter: {}", id.error().message());
    return std::nullopt;
  }
  return std::move(*id);
}

const FilterEntry& HttpDataCollector::entry() const noexcept { return kEntry; }

Started HttpDataCollector::start(ExchangeContext& context, WorkloadMessage& message) {
  // The exchanges with nothing for this filter end here, without a coroutine.
  if (!context.resolved.directive->server_workload.collect) {
    kLog.debug("No collection request in server workload, skipping filter.");
    return Finish::Stopped;
  }
  return work(context, message);
}

boost::asio::awaitable<Finish> HttpDataCollector::work(ExchangeContext& context,
                                                       WorkloadMessage& message) {
  // `start` has seen a request and the directive's collection request.
  const auto& collect = context.resolved.directive->server_workload.collect;
  http::Request& request = *message.request;

  // The body, read once and only for a body value.
  std::optional<json::JsonValue> body;
  std::unique_ptr<BodyCodec> codec;
  if (needs_body(*collect)) {
    auto chosen = decoder_for_content_encoding(request.head.headers);
    if (!chosen) {
      kLog.warn("Could not parse the HTTP body: {}", chosen.error().message());
      context.event.reason = chosen.error().message();
      context.event.severity = EventSeverity::Warning;
    } else {
      codec = std::move(*chosen);
      auto parsed = co_await read_body_as_json(request.body, codec.get());
      if (!parsed) {
        const Error& e = parsed.error();
        kLog.warn("Could not parse the HTTP body as JSON: {}", e.message());
        context.event.reason = e.message();
        context.event.severity =
            e.is(ProxyError::BodyRead) ? EventSeverity::Error : EventSeverity::Warning;
      } else {
        body = std::move(*parsed);
      }
    }
  }

  auto collected = std::make_shared<std::vector<directive::CollectResponse>>();
  for (const directive::CollectRequest& r : *collect) {
    const auto* http = std::get_if<types::NonIdentityHttpCollectRequest>(&r.kind);
    if (http == nullptr) continue;
    std::optional<std::string> value = std::visit(
        [&](const auto& req) -> std::optional<std::string> {
          using R = std::decay_t<decltype(req)>;
          if constexpr (std::is_same_v<R, types::HeaderAsText>) {
            return get_header_text(request.head.headers, req.name);
          } else if constexpr (std::is_same_v<R, types::BodyAsJson>) {
            return body_value(body ? &*body : nullptr, req);
          } else {
            return get_sigv4_access_key_id(request.head, req.name);
          }
        },
        *http);
    collected->push_back(directive::CollectResponse{types::CollectedHttpData::from_request(
        types::ValidatedHttpCollectRequest{*http}, std::move(value))});
  }

  // The parsed body goes back compact, keys in order, in its coding, with its new length.
  if (body) {
    // Like a body edited by injection, it keeps the text of its numbers.
    std::string text = json::to_compact_json(*body, json::NumberForm::source_text);
    Status put = put_body_back(request.body, codec.get(), std::move(text));
    if (!put) {
      kLog.warn("Could not reassemble the HTTP body: {}", put.error().message());
      context.event.reason = put.error().message();
      context.event.severity = EventSeverity::Error;
    } else {
      const std::string* bytes = request.body->in_memory();
      const size_t length = bytes ? bytes->size() : 0;
      request.head.headers.remove("transfer-encoding");
      Status set = request.head.headers.set("content-length", std::to_string(length));
      (void)set;
    }
  }

  auto csr = csr_->resolve(*collect, context.client_tls_key_pair.get());
  if (!csr) {
    kLog.warn("Failed to resolve generic collect responses: {}", csr.error().message());
    context.event.reason = csr.error().message();
    context.event.severity = EventSeverity::Warning;
  } else {
    for (auto& response : *csr)
      collected->push_back(directive::CollectResponse{std::move(response)});
  }
  context.collected_data = std::move(collected);
  co_return Finish::Completed;
}

}  // namespace kestro::proxy::filters
