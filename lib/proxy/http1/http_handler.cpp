#include "proxy/http1/http_handler.hpp"

#include "base/logging.hpp"
#include "proxy/exchange/recycled.hpp"

namespace kestro::proxy {

namespace asio = boost::asio;
using asio::ip::tcp;

namespace {

constexpr log::Target kLog{"kestro_proxy::protocols::http"};
constexpr log::Target kPauseLog{"kestro_controlplane::pause_detection"};

// What one exchange's chains work on.
struct ExchangeRecords {
  explicit ExchangeRecords(std::shared_ptr<const ProxiedConnection> connection)
      : context(std::move(connection)) {}
  ExchangeContext context;
  WorkloadMessage message;
};

// The answer to a CONNECT outside a tunnel: 400 for a target that is not host and port, else 200
// and the tunnel's parameters.
HandledRequest connect_answer(const http::Request& request, const ConnectionState& state) {
  kLog.info("Received an HTTP CONNECT request. Proxying.");
  auto target = parse_connect_authority(request.head.uri);
  if (!target) return HandledRequest{status_response(400), std::nullopt};
  TunnelParameters parameters;
  parameters.target_host = std::move(target->first);
  parameters.target_port = target->second;
  parameters.client_address = state.connection->client_address;
  parameters.proxy_port = state.connection->proxy_port;
  parameters.process = state.connection->process;
  parameters.flag = state.flag;
  parameters.stop = state.stop;
  return HandledRequest{status_response(200), std::move(parameters)};
}

}  // namespace

http::Response status_response(uint16_t status) {
  http::Response response;
  response.head.status = status;
  return response;
}

HttpHandler::HttpHandler(HttpHandlerOptions options)
    : options_(std::move(options)),
      factory_(std::move(options_.services)),
      request_chain_(factory_.build_request_chain()),
      response_chain_(factory_.build_response_chain()) {
  if (!options_.tunnel) options_.tunnel = closing_tunnel_handler();
}

ConnectionState HttpHandler::new_connection_state(tcp::endpoint client_address,
                                                  std::optional<TimestampedPid> process,
                                                  uint16_t proxy_port) const {
  auto info = std::make_shared<ProxiedConnection>();
  info->process = process;
  info->client_address = client_address;
  info->connection_id = new_connection_id();
  info->proxy_port = proxy_port;
  info->protocol = options_.protocol;
  ConnectionState state;
  state.connection = std::move(info);
  state.last_activity = clocks().monotonic_now();
  return state;
}

asio::awaitable<HandledRequest> HttpHandler::handle_http_request(
    http::Request&& request, ConnectionState& state, std::optional<ParsedHostText>&& host) {
  state.last_activity = clocks().monotonic_now();
  if (options_.pause && options_.pause->pause_detected()) {
    uint64_t wait = options_.pause->pause_wait_secs();
    kPauseLog.debug(
        "Connection to the control plane not currently established or was broken. Pausing for "
        "{} seconds to allow the connection to establish.",
        wait);
    co_await clocks().sleep_for(Duration::from_secs(wait));
    options_.pause->take_pause_detected();
  }

  if (!state.tunnel_host && request.head.method == "CONNECT") {
    co_return connect_answer(request, state);
  }

  // The exchange's records live outside this frame, in a block the thread reuses.
  Recycled<ExchangeRecords> records = make_recycled<ExchangeRecords>(state.connection);
  ExchangeContext& context = records->context;
  WorkloadMessage& message = records->message;
  context.host_parse = std::move(host);
  context.client_tls_key_pair = factory_.services().client_tls_key_pair;
  if (state.tunnel_directive) context.resolved.directive = state.tunnel_directive;
  if (state.tunnel_host) {
    context.connection.server_host = state.tunnel_host;
    context.tunnel.emplace(TunnelTarget{*state.tunnel_host, state.tunnel_port.value_or(443)});
  }
  context.resolved.request = state.tunnel_directive_request;
  message.request = std::move(request);
  co_await run_chain(request_chain_, ChainSide::Request, clocks(), context, message);
  co_await run_chain(response_chain_, ChainSide::Response, clocks(), context, message);
  if (!message.response) {
    kLog.error("The filter chains left no response; answering 502.");
    co_return HandledRequest{status_response(502), std::nullopt};
  }
  co_return HandledRequest{std::move(*message.response), std::nullopt};
}

}  // namespace kestro::proxy
