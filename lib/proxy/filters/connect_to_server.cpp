#include "proxy/filters/connect_to_server.hpp"

#include <fmt/format.h>

#include "base/logging.hpp"

namespace kestro::proxy::filters {

namespace {
constexpr log::Target kLog{"kestro_proxy::protocols::http::filters::connect_to_server"};
constexpr FilterEntry kEntry{.log_name = "ConnectToServer", .log = kLog, .request = needed()};
}  // namespace

const FilterEntry& ConnectToServer::entry() const noexcept { return kEntry; }

Started ConnectToServer::start(ExchangeContext& context, WorkloadMessage& message) {
  return send_out_request(context, message);
}

boost::asio::awaitable<Finish> ConnectToServer::send_out_request(ExchangeContext& context,
                                                                 WorkloadMessage& message) {
  http::Request request = std::move(*message.request);
  message.request.reset();
  if (context.client_tls_config && request.head.uri.scheme() == "http") {
    std::string text = fmt::format("{}: {}", kMtlsOverHttpMessage,
                                   rebuild_request_uri(request.head.uri).to_string());
    kLog.error("{}", text);
    context.event.reason = std::move(text);
    context.event.severity = EventSeverity::Error;
    respond_with_status(502, std::string(kMtlsOverHttpMessage), context, message);
    co_return Finish::Completed;
  }
  strip_hop_by_hop_headers(request.head.headers);
  auto answer = co_await upstream_->send(context, std::move(request));
  if (!answer) {
    std::string text = std::string(kUpstreamFailurePrefix) + format_error_chain(answer.error());
    kLog.error("{}", text);
    respond_with_status(504, text, context, message);
    context.event.reason = std::move(text);
    context.event.severity = EventSeverity::Error;
    co_return Finish::Completed;
  }
  strip_hop_by_hop_headers(answer->response.head.headers);
  message.response = std::move(answer->response);
  message.response_extensions = {};
  message.response_extensions.server_address = answer->server_address;
  co_return Finish::Completed;
}

}  // namespace kestro::proxy::filters
