#pragma once
// The HTTP client's settings and errors (client.hpp has the client itself): what the client and
// its parts (the TLS context, the pool, the response bodies) are built from.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <openssl/types.h>

#include "base/cli.hpp"
#include "base/clock.hpp"
#include "base/duration.hpp"
#include "base/error.hpp"
#include "http/headers.hpp"
#include "http/proxy_matcher.hpp"
#include "url/url.hpp"

namespace kestro::http {

enum class ClientError {
  InvalidSettings = 1,  // a trust anchor or client certificate that does not load
  InvalidRequest,       // unsupported scheme, a URL without host, a header that cannot be sent
  Resolve,              // name resolution
  Connect,              // TCP connection (to the server or the proxy)
  Proxy,                // the proxy's CONNECT exchange
  Tls,                  // TLS handshake and certificate verification
  Timeout,              // connect or total time-out
  Protocol,             // sending, or a malformed, truncated or too large response
  BodyLimit,            // the response body is larger than the request's limit
  Redirect,             // too many redirects, or an unusable Location
};
constexpr std::string_view error_domain(ClientError) { return "http_client"; }

struct RedirectPolicy {
  uint32_t limit = 0;  // redirects followed at most; 0 returns every redirect response as is
  static RedirectPolicy none() { return {}; }
  static RedirectPolicy limited(uint32_t n) { return {n}; }
};

struct ClientCertificate {
  std::string certificate_chain_pem;
  std::string private_key_pem;  // secret
};

// True when the chain and the key load together as a connection's TLS context loads them.
bool client_certificate_loads(const ClientCertificate& certificate);

struct ClientSettings {
  std::shared_ptr<const Clocks> clocks = system_clocks();
  std::optional<Duration> connect_timeout;
  std::optional<Duration> total_timeout;
  // Sent with every request that does not set the same header itself.
  HeaderMap default_headers;
  // The user-agent header value (callers pass the process-wide one); none sends no user-agent.
  std::optional<std::string> user_agent;
  // PEM certificates trusted in addition to the platform anchors.
  std::vector<std::string> extra_root_pems;
  bool platform_roots = true;
  // When set, certificates are verified against this store alone (the context shares it; nobody
  // changes it afterwards), and the platform anchors and `extra_root_pems` are not read.
  std::shared_ptr<X509_STORE> trust_store;
  std::optional<ClientCertificate> client_certificate;
  RedirectPolicy redirects;
  // None: the system's matcher (proxy variables and platform settings).
  std::optional<ProxyMatcher> proxy;
  // Where SSL_CERT_FILE and SSL_CERT_DIR are read; none: the process environment.
  std::shared_ptr<const cli::EnvironmentReading> environment;
  // Bounds each write of the request and each read of the response (head and body); none for
  // no bound.
  std::optional<Duration> io_timeout;
  Duration idle_timeout = Duration::from_secs(90);
  size_t max_idle_per_origin = 32;
  // The largest response head accepted.
  uint32_t max_head_bytes = 64 * 1024;
};

// The URL as errors show it: scheme, host, port and path, without user information, query or
// fragment.
std::string url_for_errors(const url::Url& url);

}  // namespace kestro::http
