#include "proxy/tunnel/connect.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>
#include <openssl/ssl.h>

#include <mutex>
#include <unordered_set>
#include <utility>

#include "base/logging.hpp"
#include "base/timeout.hpp"
#include "proxy/http1/http1_server.hpp"
#include "proxy/http1/http_handler.hpp"

namespace kestro::proxy {

namespace asio = boost::asio;
using asio::ip::tcp;

namespace {

constexpr log::Target kLog{"kestro_proxy::protocols::http::connect"};
constexpr log::Target kTlsLog{"kestro_proxy::tls_decryption"};

}  // namespace

// A directive that cannot be fetched (the control plane unreachable) is logged once per host,
// not once per tunnel: the warning names the cause without flooding the log during an outage. A
// host is logged again after a directive for it has been fetched. The set is bounded: when full
// it starts afresh. Each tunnel handler (one per proxy) keeps its own.
class DirectiveFailureLog {
 public:
  void failed(const std::string& host, uint16_t port, const Error& error) {
    {
      std::lock_guard lock(mutex_);
      if (hosts_.size() >= kMostHosts) hosts_.clear();
      if (!hosts_.insert(host).second) return;
    }
    kLog.warn(
        "Unable to retrieve a directive for {}:{}: {}. Tunnels to {} are passed through without "
        "a directive until one can be fetched (logged once per host).",
        host, port, error.message(), host);
  }
  void fetched(const std::string& host) {
    std::lock_guard lock(mutex_);
    hosts_.erase(host);
  }

 private:
  static constexpr size_t kMostHosts = 4096;
  std::mutex mutex_;
  std::unordered_set<std::string> hosts_;
};

// --- certificate fetch ---------------------------------------------------------------------------

BackendCertChainFetcher::BackendCertChainFetcher(
    std::shared_ptr<controlplane::ControlPlaneClient> control_plane,
    std::shared_ptr<AssessmentGathering> gatherer,
    assessment::AssessmentGatheringParameters parameters)
    : control_plane_(std::move(control_plane)),
      gatherer_(std::move(gatherer)),
      parameters_(std::move(parameters)) {}

asio::awaitable<Result<std::vector<std::string>>>
BackendCertChainFetcher::fetch_cert_chain_from_backend(std::optional<TimestampedPid> process,
                                                       std::string csr_pem,
                                                       const directive::DirectiveRequest& request) {
  credentials::SharedAssessments gathered =
      co_await gatherer_->gather(process, nullptr, parameters_);
  const assessment::Assessments& assessments = gathered->assessments;
  kTlsLog.debug("Sending certificate signing request:\n{}", csr_pem);
  auto answer = co_await control_plane_->get_certificate(
      request.to_json(), assessment::WorkloadAssessment::to_json_string(assessments),
      assessment::AgentAssessment::to_json_string(assessments), std::move(csr_pem));
  if (!answer) co_return pass_error(answer);
  kTlsLog.debug("Got certificate chain from backend:\n{}", *answer);
  co_return parse_certificate_chain_pem(*answer);
}

// --- handshake -----------------------------------------------------------------------------------

asio::awaitable<Result<std::unique_ptr<InterceptedStream>>> try_decrypt_stream(
    ReplayStream stream, const InterceptionCredentials& credentials, const Clocks& clocks,
    Duration timeout) {
  if (!credentials.context) {
    co_return std::unexpected(credentials.context_error.value_or(
        Error(TlsError::InvalidInput, "no usable certificate for this host")));
  }
  // The session frees its record buffers whenever the connection waits idle, so an idle
  // keep-alive connection holds no buffer of record size (http/tls_stream.hpp).
  auto tls = std::make_unique<InterceptedStream>(std::move(stream), credentials.context->native());
  // The limit closes the socket, so a stalled client cannot hold the task whatever the TLS layer
  // does with cancellation.
  auto shook = co_await with_closing_timeout(
      clocks, timeout, tls->next_layer().socket(),
      tls->async_handshake(asio::ssl::stream_base::server, asio::as_tuple(asio::use_awaitable)));
  if (!shook) co_return std::unexpected(Error(TlsError::Handshake, "TLS handshake timed out"));
  auto [handshake_error] = *shook;
  if (handshake_error) {
    co_return std::unexpected(Error(TlsError::Handshake, handshake_error.message()));
  }
  co_return std::move(tls);
}

// --- failure exchange ----------------------------------------------------------------------------

ExchangeContext build_tunnel_failure_exchange(
    const tcp::endpoint& client_address, uint16_t proxy_port, std::string target_host,
    const Result<directive::AgentProxyDirective>& resolution, EventOutcome outcome,
    std::string message) {
  std::optional<std::string_view> protocol_name;
  if (resolution && resolution->server_workload.service_endpoint &&
      resolution->server_workload.service_endpoint->application_protocol) {
    protocol_name = *resolution->server_workload.service_endpoint->application_protocol;
  }
  auto connection = std::make_shared<ProxiedConnection>();
  connection->client_address = client_address;
  connection->connection_id = new_connection_id();
  connection->proxy_port = proxy_port;
  connection->protocol = application_protocol_from_name(protocol_name);
  ExchangeContext context(std::move(connection));
  context.connection.server_host = std::move(target_host);
  context.event.reason = std::move(message);
  context.event.outcome = outcome;
  context.event.severity = EventSeverity::Error;
  if (resolution) context.set_directive(*resolution);
  return context;
}

// --- the tunnel task -----------------------------------------------------------------------------

ConnectTunnelHandler::ConnectTunnelHandler(TunnelServices services)
    : services_(std::move(services)), failures_(std::make_shared<DirectiveFailureLog>()) {
  if (!services_.clocks) services_.clocks = system_clocks();
  if (!services_.passthrough.events) services_.passthrough.events = logging_tunnel_events();
  if (!services_.passthrough.dns)
    services_.passthrough.dns = std::make_shared<DefaultDnsForwardLookup>();
  if (!services_.passthrough.connector) {
    services_.passthrough.connector =
        std::make_shared<DefaultServerWorkloadConnector>(services_.clocks);
  }
}

struct ConnectTunnelHandler::InterceptedTunnel {
  std::unique_ptr<InterceptedStream> stream;
  ConnectionState state;
  std::shared_ptr<HttpHandler> http;
};

asio::awaitable<std::optional<ConnectTunnelHandler::InterceptedTunnel>>
ConnectTunnelHandler::open_tunnel(ReplayStream client, TunnelParameters parameters) {
  auto request =
      directive::DirectiveRequest::make(parameters.client_address, parameters.target_host,
                                        parameters.target_port, "TCP", parameters.proxy_port);
  kLog.info("Directive request: {}", request.to_json());
  // The cache's record itself: the tunnel keeps it, without a copy of its own.
  Result<credentials::SharedDirective> resolution = co_await resolve_directive(
      request, parameters.process, services_.resolver, services_.gathering);
  if (resolution) {
    failures_->fetched(parameters.target_host);
  } else if (resolution.error().is(DirectiveError::CannotGetDirective)) {
    failures_->failed(parameters.target_host, parameters.target_port, resolution.error());
  }
  // Closed meanwhile: the listener has stopped, and the tunnel goes no further.
  if (!client.socket().is_open()) co_return std::nullopt;

  const bool decrypt =
      resolution && (*resolution)->client_workload && (*resolution)->client_workload->tls;
  // The relayed tunnel and the failure event take the directive as a value of their own.
  auto copied = [&resolution]() -> Result<directive::AgentProxyDirective> {
    if (!resolution) return pass_error(std::as_const(resolution));
    return **resolution;
  };
  if (!decrypt) {
    kLog.warn(
        "HTTP message requested connection upgrade, but the directive (if present) does not require "
        "TLS decryption. Using TCP passthrough over the HTTP tunnel.");
    PassthroughTarget target{parameters.target_host, parameters.target_port,
                             parameters.client_address, parameters.proxy_port};
    // A named local: g++ 12 destroys a prvalue argument of a coroutine twice.
    Result<directive::AgentProxyDirective> relayed = copied();
    co_await run_tcp_passthrough(std::move(client), std::move(relayed), std::move(target),
                                 services_.passthrough);
    co_return std::nullopt;
  }

  auto report_failure = [&](const Error& error) -> asio::awaitable<void> {
    std::string text = format_error_chain(error);
    kLog.error("Failed to decrypt stream. Error {}", text);
    ExchangeContext failure = build_tunnel_failure_exchange(
        parameters.client_address, parameters.proxy_port, parameters.target_host, copied(),
        EventOutcome::Error, fmt::format("Failed to decrypt, {}", text));
    co_await services_.passthrough.events->send_failure_event(failure);
  };

  auto credentials = co_await get_or_create_key_pair(
      *services_.key_pairs, parameters.target_host, request, parameters.process, *services_.fetcher,
      services_.renewal_lead_secs);
  if (!credentials) {
    co_await report_failure(credentials.error());
    boost::system::error_code ignored;
    client.socket().close(ignored);
    co_return std::nullopt;
  }
  tcp::endpoint client_address = parameters.client_address;
  auto decrypted =
      co_await try_decrypt_stream(std::move(client), **credentials, *services_.clocks,
                                  Duration::from_secs(services_.handshake_timeout_secs));
  if (!decrypted) {
    co_await report_failure(decrypted.error());
    co_return std::nullopt;
  }
  auto http = http_.lock();
  if (!http) co_return std::nullopt;
  ConnectionState state =
      http->new_connection_state(client_address, std::nullopt, parameters.proxy_port);
  state.tunnel_host = parameters.target_host;
  state.tunnel_port = parameters.target_port;
  state.tunnel_directive_request =
      std::make_shared<const directive::DirectiveRequest>(std::move(request));
  state.tunnel_directive = std::move(*resolution);
  state.flag = parameters.flag;
  state.stop = parameters.stop;
  co_return InterceptedTunnel{std::move(*decrypted), std::move(state), std::move(http)};
}

namespace {

// A decrypted tunnel's serving: the session, the connection's state and the handler serving it, in
// the one record an idle intercepted connection is parked in.
class InterceptedConnection final : public Http1Connection<InterceptedStream> {
 public:
  InterceptedConnection(std::unique_ptr<InterceptedStream> stream, ConnectionState state,
                        std::shared_ptr<HttpHandler> http)
      : Http1Connection(*stream, std::move(state), *http),
        stream_(std::move(stream)),
        http_(std::move(http)) {}

 protected:
  // Our close_notify, then the socket closes. A CONNECT inside a decrypted tunnel is served as an
  // ordinary request: nothing is handed over.
  asio::awaitable<void> finish() override {
    auto [ec] = co_await stream_->async_shutdown(asio::as_tuple(asio::use_awaitable));
    (void)ec;
    boost::system::error_code ignored;
    stream_->next_layer().socket().close(ignored);
  }

 private:
  std::unique_ptr<InterceptedStream> stream_;
  std::shared_ptr<HttpHandler> http_;
};

}  // namespace

asio::awaitable<std::unique_ptr<ConnectionTakeover>> ConnectTunnelHandler::run_tunnel(
    tcp::socket& socket, std::string leftover, TunnelParameters parameters) {
  auto self = shared_from_this();
  std::unique_ptr<ConnectionTakeover> serving;
  try {
    // The directive, the key pair and the handshake in a frame of their own, which ends before
    // serving: an idle intercepted connection holds only the serving's record.
    std::optional<InterceptedTunnel> tunnel =
        co_await open_tunnel(ReplayStream(socket, std::move(leftover)), std::move(parameters));
    if (tunnel) {
      serving = std::make_unique<InterceptedConnection>(
          std::move(tunnel->stream), std::move(tunnel->state), std::move(tunnel->http));
    }
  } catch (const std::exception& error) {
    kLog.error("The tunnel task failed: {}", error.what());
  }
  co_return serving;
}

}  // namespace kestro::proxy
