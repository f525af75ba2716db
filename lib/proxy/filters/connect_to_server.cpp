#include "proxy/filters/connect_to_server.hpp"

#include "base/logging.hpp"

namespace kestro::proxy::filters {

namespace {
constexpr log::Target kLog{"kestro_proxy::protocols::http::filters::connect_to_server"};
}

boost::asio::awaitable<void> ConnectToServer::apply(ExchangeContext& context,
                                                    WorkloadMessage& message) {
  kLog.debug("ConnectToServer filter start.");
  if (!message.request) co_return;
  http::Request request = std::move(*message.request);
  message.request.reset();
  auto answer = co_await upstream_->send(context, std::move(request));
  if (!answer) {
    kLog.error("{}", answer.error().message());
    context.reason = answer.error().message();
    context.severity = EventSeverity::Error;
    respond_with_status(502, {}, context, message);
    co_return;
  }
  message.response = std::move(answer->response);
  message.response_extensions = {};
  message.response_extensions.server_address = answer->server_address;
  kLog.debug("ConnectToServer filter end.");
}

}  // namespace kestro::proxy::filters
