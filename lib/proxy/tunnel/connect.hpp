#pragma once
// The tunnel task of an accepted CONNECT.
//
// It builds the directive request ("TCP", the CONNECT host and port, the client's address),
// resolves the directive, and intercepts TLS only when the directive names a client workload
// whose `tls` flag is true; every other outcome (no client workload, `tls` false, any
// resolution error) relays the tunnel as TCP. Interception: the host's key pair (cached, renewed
// at 80 %), the server handshake within `handshake_timeout_secs`, then the decrypted stream is
// served as an HTTP/1.1 connection of its own (new connection id, the CONNECT host as every
// request's target, the tunnel's directive). A failed handshake or key pair is logged and
// reported as the failure exchange of the tunnel; the tool's connection is then closed.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "assessment/environment.hpp"
#include "http/tls_stream.hpp"
#include "proxy/resolution/assessment_gathering.hpp"
#include "proxy/resolution/resolvers.hpp"
#include "proxy/exchange/streams.hpp"
#include "proxy/tunnel/tcp_passthrough.hpp"
#include "proxy/tunnel/tls_decryption.hpp"
#include "proxy/http1/tunnel.hpp"
#include "proxy/tunnel/tunnel_events.hpp"

namespace kestro::proxy {

class HttpHandler;
class DirectiveFailureLog;

inline constexpr uint64_t kTlsHandshakeTimeoutSecs = 30;

// The certificate fetch through the control plane's certificate call: the assessments of the
// connection, the directive request's JSON, the CSR; the answer read as PEM certificates.
class BackendCertChainFetcher final : public CertChainFetching {
 public:
  BackendCertChainFetcher(std::shared_ptr<controlplane::ControlPlaneClient> control_plane,
                          std::shared_ptr<AssessmentGathering> gatherer,
                          assessment::AssessmentGatheringParameters parameters);
  boost::asio::awaitable<Result<std::vector<std::string>>> fetch_cert_chain_from_backend(
      std::optional<TimestampedPid> process, std::string csr_pem,
      const directive::DirectiveRequest& request) override;

 private:
  std::shared_ptr<controlplane::ControlPlaneClient> control_plane_;
  std::shared_ptr<AssessmentGathering> gatherer_;
  assessment::AssessmentGatheringParameters parameters_;
};

using InterceptedStream = http::TlsStream<ReplayStream>;

// The server handshake with the tool over `stream`, with the entry's context; the handshake is
// abandoned (the socket closed) when it has not completed within `timeout`.
boost::asio::awaitable<Result<std::unique_ptr<InterceptedStream>>> try_decrypt_stream(
    ReplayStream stream, const InterceptionCredentials& credentials, const Clocks& clocks,
    Duration timeout);

// The exchange record of a tunnel whose interception failed: a new connection (no process, the
// client's address, a new id, the proxy port, the protocol of the directive's service endpoint),
// the target host, `message` as the event's reason, `outcome`, severity Error (or the
// directive's error severity).
ExchangeContext build_tunnel_failure_exchange(
    const boost::asio::ip::tcp::endpoint& client_address, uint16_t proxy_port,
    std::string target_host, const Result<directive::AgentProxyDirective>& resolution,
    EventOutcome outcome, std::string message);

struct TunnelServices {
  DirectiveResolver resolver;
  assessment::AssessmentGatheringParameters gathering;
  PassthroughServices passthrough;
  std::shared_ptr<CertChainFetching> fetcher;
  SharedTlsKeyPairCache key_pairs;
  std::shared_ptr<const Clocks> clocks;
  std::optional<uint64_t> renewal_lead_secs;  // none: the 80 % rule
  uint64_t handshake_timeout_secs = kTlsHandshakeTimeoutSecs;
};

class ConnectTunnelHandler final : public TunnelHandling,
                                   public std::enable_shared_from_this<ConnectTunnelHandler> {
 public:
  explicit ConnectTunnelHandler(TunnelServices services);
  // The handler that serves decrypted streams. Tunnels started after it is gone are closed.
  void attach(std::weak_ptr<HttpHandler> handler) { http_ = std::move(handler); }

  // A decrypted tunnel is handed back as its serving (`Http1Connection` over the session), which
  // the listener runs and parks between requests.
  boost::asio::awaitable<std::unique_ptr<ConnectionTakeover>> run_tunnel(
      boost::asio::ip::tcp::socket& socket, std::string leftover,
      TunnelParameters parameters) override;

 private:
  // A tunnel whose stream is decrypted, ready to be served (connect.cpp).
  struct InterceptedTunnel;
  // Resolves the directive and, when it asks for interception, makes the key pair and runs the
  // handshake; nothing when the tunnel was relayed as TCP or closed (failures reported).
  boost::asio::awaitable<std::optional<InterceptedTunnel>> open_tunnel(ReplayStream client,
                                                                       TunnelParameters parameters);

  TunnelServices services_;
  std::shared_ptr<DirectiveFailureLog> failures_;
  std::weak_ptr<HttpHandler> http_;
};

}  // namespace kestro::proxy
