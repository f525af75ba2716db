// The client certificate of an upstream mutual-TLS connection: a certificate chain PEM (the
// control plane's answer) and the key pair's private key PEM, checked by
// `build_client_tls_config` and then loaded by the HTTP client as the upstream connection does.
// The input is the chain, a NUL byte and the key; without a NUL byte the whole input is both
// (one file holding the certificate and its key).
//
// A configuration that builds keeps the texts it was given and loads into the HTTP client.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "http/client.hpp"
#include "proxy/exchange/client_tls.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace kestro;
  std::string_view text(reinterpret_cast<const char*>(data), size);
  std::string_view chain = text;
  std::string_view key = text;
  if (size_t nul = text.find('\0'); nul != std::string_view::npos) {
    chain = text.substr(0, nul);
    key = text.substr(nul + 1);
  }
  proxy::ClientTlsKeyPair key_pair{std::string(key)};
  auto config = proxy::build_client_tls_config(chain, key_pair);
  if (!config) return 0;
  if (config->certificate.certificate_chain_pem != chain ||
      config->certificate.private_key_pem != key) {
    std::abort();
  }
  http::ClientSettings settings;
  settings.platform_roots = false;
  settings.proxy = http::ProxyMatcher();
  settings.client_certificate = config->certificate;
  if (!http::Client::create(std::move(settings))) std::abort();
  return 0;
}
