// Signing requests and the key behind them. The input is read as a collected PKCS#10 request
// (`parse_pem_csr` through `parse_csr_collect_response`, as the credentials-cache key reads
// it) and as the client key pair's private key PEM from which the CSR collect answers are made
// (`resolve_csr_collect_requests`).
//
// A request that reads gives the same key bits both ways; every answer made from a key reads
// back as a request, and all answers of one key carry the same public key.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "credentials/csr.hpp"
#include "directive/csr.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace kestro;
  std::string_view text(reinterpret_cast<const char*>(data), size);

  auto key_bits = directive::parse_pem_csr(text);
  auto as_collected = directive::parse_csr_collect_response(
      directive::CollectResponse{directive::CsrCollectResponse{std::string(text)}});
  if (key_bits.has_value() != as_collected.has_value()) std::abort();
  if (key_bits) {
    const auto* bits = std::get_if<std::vector<uint8_t>>(&as_collected->kind);
    if (bits == nullptr || *bits != *key_bits) std::abort();
  }

  // Two CSR requests among other kinds: two answers, in order.
  std::vector<directive::CollectRequest> requests;
  requests.push_back({directive::CsrCollectRequest{}});
  requests.push_back({directive::EnvCollectRequest{"PATH"}});
  requests.push_back({directive::CsrCollectRequest{}});
  auto key_pair = std::make_shared<const credentials::ClientTlsKeyPair>(
      credentials::ClientTlsKeyPair{std::string(text)});
  auto answers = credentials::resolve_csr_collect_requests(requests, key_pair);
  if (!answers) return 0;
  if (answers->size() != 2) std::abort();
  auto first = directive::parse_pem_csr((*answers)[0].value);
  auto second = directive::parse_pem_csr((*answers)[1].value);
  if (!first || !second || *first != *second) std::abort();
  return 0;
}
