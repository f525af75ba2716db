#pragma once
// Collect requests of a directive's collect lists: what the proxy gathers before credentials are
// resolved.

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

#include "base/error.hpp"
#include "json/value.hpp"
#include "types/net_collect.hpp"

namespace kestro::directive {

// A key of a Kubernetes config map, written "name.key" (the key may hold further dots).
struct ConfigMapPath {
  std::string name;
  std::string key;

  // Splits at the first "."; both sides must be non-empty.
  static Result<ConfigMapPath> parse(std::string_view text);
  // `parse`, its failure as the reading message
  // "Couldn't convert {text} to valid ConfigMapPath: {reason}".
  static Result<ConfigMapPath> parse_json_text(std::string_view text);
  std::string text() const { return name + "." + key; }
  friend bool operator==(const ConfigMapPath&, const ConfigMapPath&) = default;
};

enum class HashAlgorithm : uint8_t { Sha256 };
enum class CsrEncodingFormat : uint8_t { Pem };

// The four kinds tagged by their `type` member, each with one variant and one member.
struct K8sCollectRequest {  // "k8s.configmap", variant ConfigMap
  ConfigMapPath path;
  friend bool operator==(const K8sCollectRequest&, const K8sCollectRequest&) = default;
};
struct HashCollectRequest {  // "client.executable.hash", variant ClientHash
  HashAlgorithm alg = HashAlgorithm::Sha256;
  friend bool operator==(const HashCollectRequest&, const HashCollectRequest&) = default;
};
struct EnvCollectRequest {  // "os.environment", variant OsEnv
  std::string path;
  friend bool operator==(const EnvCollectRequest&, const EnvCollectRequest&) = default;
};
struct CsrCollectRequest {  // "pkcs10", variant Pkcs10
  CsrEncodingFormat format = CsrEncodingFormat::Pem;
  friend bool operator==(const CsrCollectRequest&, const CsrCollectRequest&) = default;
};
// The alternatives in the order in which a collect list element tries them.
struct CollectRequest {
  // K8s, Http (a single header or body request), Hash, Env, Csr, Unsupported (the JSON value
  // that none of the others accepts).
  std::variant<K8sCollectRequest, types::NonIdentityHttpCollectRequest, HashCollectRequest,
               EnvCollectRequest, CsrCollectRequest, json::JsonValue>
      kind;

  // "K8s request for name.key", the request's multi-line rendering, "sha256",
  // "Env request for PATH", "PKCS #10 CSR collect request with format=Pem" or
  // "Unsupported request {compact JSON}".
  std::string text() const;
  friend bool operator==(const CollectRequest&, const CollectRequest&) = default;
};

}  // namespace kestro::directive
