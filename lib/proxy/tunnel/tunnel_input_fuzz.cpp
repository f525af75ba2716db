// Outside input of the tunnels: the control plane's certificate-chain answer (PEM blocks, then
// X.509 and the server context built from it) and a tunnel's first bytes (protocol
// identification on either side).
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "proxy/tunnel/protocol_identification.hpp"
#include "proxy/tunnel/tls_decryption.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  (void)kestro::proxy::ClientBytesStrategy{}.try_identify(
      text.substr(0, kestro::proxy::kIdentificationBytes));
  (void)kestro::proxy::MySqlGreetingStrategy{}.try_identify(
      text.substr(0, kestro::proxy::kIdentificationBytes));
  auto chain = kestro::proxy::parse_certificate_chain_pem(text);
  if (chain) {
    (void)kestro::proxy::certificate_chain_expiry(*chain);
    kestro::proxy::TlsDecryptionKeyPair pair{*chain, std::string()};
    (void)kestro::proxy::ServerTlsContext::build(pair);
  }
  return 0;
}
