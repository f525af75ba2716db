#include "proxy/filters/error_builder_auth_error_response.hpp"

#include <fmt/format.h>

#include "base/logging.hpp"
#include "http/body.hpp"
#include "json/value.hpp"
#include "proxy/exchange/body_codec.hpp"

namespace kestro::proxy::filters {

namespace {

constexpr log::Target kLog{
    "kestro_proxy::protocols::snowflake::filters::error_builder_for_auth_error_response"};
constexpr FilterEntry kEntry{
    .log_name = "ErrorBuilderAuthErrorResponse", .log = kLog, .response = needed()};
constexpr std::string_view kLoginPath = "/session/v1/login-request";

// The login failure the body reports, or the reason it cannot be judged.
struct Verdict {
  std::optional<std::string> login_failure;
  std::optional<std::string> error;
};

Verdict judge(const json::JsonValue& body) {
  const json::JsonObject* object = body.as_object();
  if (object == nullptr) return {std::nullopt, "Response body is not json object"};
  auto success = object->find("success");
  if (success == object->end() || !success->second.as_bool()) {
    return {std::nullopt, "Auth response didn't contain proper success key."};
  }
  if (*success->second.as_bool()) return {};
  auto message = object->find("message");
  // A message that is not a text counts as none.
  if (message == object->end() || !message->second.as_string()) return {};
  return {std::string(*message->second.as_string()), std::nullopt};
}

}  // namespace

const FilterEntry& ErrorBuilderAuthErrorResponse::entry() const noexcept { return kEntry; }

Started ErrorBuilderAuthErrorResponse::start(ExchangeContext& context, WorkloadMessage& message) {
  // The exchanges with nothing for this filter end here, without a coroutine.
  if (context.connection_info->protocol != ApplicationProtocol::Snowflake ||
      context.request.uri.path() != kLoginPath) {
    return Finish::Stopped;
  }
  return work(context, message);
}

boost::asio::awaitable<Finish> ErrorBuilderAuthErrorResponse::work(ExchangeContext& context,
                                                                   WorkloadMessage& message) {
  // `start` has seen a Snowflake login response.
  http::Response& response = *message.response;
  auto codec = decoder_for_content_encoding(response.head.headers);
  if (!codec) {
    kLog.error("{}", codec.error().message());
    co_return Finish::Stopped;
  }
  if (auto size = check_body_introspection_size(*response.body); !size) {
    kLog.error("{}", size.error().message());
    co_return Finish::Stopped;
  }
  auto collected = co_await http::collect_body(*response.body);
  if (!collected) {
    response.body = http::empty_body();
    kLog.error("Kestro unable to read body: {}.", format_error_chain(collected.error()));
    co_return Finish::Stopped;
  }
  // The client gets the bytes exactly as the server sent them; a copy is inspected.
  std::string bytes = collected->data;
  response.body = http::memory_body(std::move(collected->data));
  if (auto decoded = decode_body(codec->get(), bytes); !decoded) {
    kLog.error("Kestro was unable to decode the request body: {}.",
               format_error_chain(decoded.error()));
    co_return Finish::Stopped;
  }
  auto value = json::parse_json_value(bytes);
  if (!value) {
    kLog.error("Kestro unable to parse JSON in the request body.");
    co_return Finish::Stopped;
  }
  Verdict verdict = judge(*value);
  if (verdict.error) {
    kLog.error("{}", *verdict.error);
    co_return Finish::Stopped;
  }
  if (verdict.login_failure) {
    context.event.reason_override = std::move(verdict.login_failure);
    context.event.severity = EventSeverity::Error;
  }
  co_return Finish::Completed;
}

}  // namespace kestro::proxy::filters
