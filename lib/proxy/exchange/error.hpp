#pragma once
// Error codes of the proxy library.

#include <string_view>

namespace kestro::proxy {

enum class ProxyError {
  Start = 1,           // the listener cannot be used
  Host,                // a Host header or CONNECT target that breaks the host rule
  Header,              // a header name or value that cannot go into a message
  Dns,                 // name resolution
  BodyEncoding,        // an unsupported content coding
  BodyDecode,          // data that is not valid in its coding, or decodes past the limit
  BodySize,            // a body that may not be buffered
  BodyRead,            // the body's transport failed
  BodyJson,            // a body that is not JSON
  PeerCheck,           // the owner of a client socket could not be found
  InvalidCertificate,  // a client certificate chain that is not PEM
  TlsConfig,           // a client certificate or key that the TLS library refuses
  Upstream,            // the server workload could not be reached
};
constexpr std::string_view error_domain(ProxyError) { return "proxy"; }

}  // namespace kestro::proxy
