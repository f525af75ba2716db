#pragma once
// Certificate signing requests collected for credential resolution: the PEM text of a PKCS#10
// request is reduced to its subject public key, so that the credentials-cache key depends only on
// the key pair behind the request.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/error.hpp"
#include "types/net_collect.hpp"

namespace kestro::directive {

enum class CsrError {
  Pem = 1,  // the bytes hold no decodable PEM block
  Der = 2,  // the decoded block is not a PKCS#10 request
  Key = 3,  // the key form of a collected request cannot be made
};

constexpr std::string_view error_domain(CsrError) { return "directive.csr"; }

// The contents of the subject public key BIT STRING of the first PEM block's PKCS#10 request
// (the key bits without the unused-bits octet; for an elliptic-curve key, the encoded point).
// The block's label is not checked, bytes after the request are ignored and its signature is not
// verified.
Result<std::vector<uint8_t>> parse_pem_csr(std::span<const uint8_t> pem);
Result<std::vector<uint8_t>> parse_pem_csr(std::string_view pem);

// A collected certificate signing request (variant Pkcs10): its PEM text.
struct CsrCollectResponse {
  std::string value;
  friend bool operator==(const CsrCollectResponse&, const CsrCollectResponse&) = default;
};

// A value gathered for a collect request: HTTP data, or a certificate signing request.
struct CollectResponse {
  std::variant<types::CollectedHttpData, CsrCollectResponse> kind;
  friend bool operator==(const CollectResponse&, const CollectResponse&) = default;
};

// The form of a collected value in the credentials-cache key: HTTP data unchanged, a signing
// request reduced to its subject public key bytes.
struct CollectResponseKey {
  std::variant<types::CollectedHttpData, std::vector<uint8_t>> kind;
  friend bool operator==(const CollectResponseKey&, const CollectResponseKey&) = default;
};

// Fails with "Failed to parse CSR public key subject: {}" around the reason of `parse_pem_csr`.
Result<CollectResponseKey> parse_csr_collect_response(CollectResponse response);

}  // namespace kestro::directive
