#pragma once
// The control-plane names of a few directive members, read by the same tables as the directive
// reader: the member names of an HTTP collect request and of the AWS signature variant, the
// variant name of a signature kind, the type tag of a Kubernetes config-map collect request and
// the config-map path.

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "directive/model_collect.hpp"
#include "json/error.hpp"

namespace kestro::controlplane {

// The member a name selects, by its place in declaration order; nothing for a member the
// enclosing reader skips. Matching is exact, case included.
//   HTTP collect request: "type" 0, "format" 1, "path" 2.
std::optional<size_t> http_collect_request_field(std::string_view name) noexcept;
//   AWS signature: "version" 0, "serviceName" 1, "region" 2, "accessKeyId" 3,
//   "secretAccessKey" 4, "sessionToken" 5.
std::optional<size_t> signature_kind_aws_field(std::string_view name) noexcept;

enum class SignatureKindVariant : uint8_t { Aws };
enum class K8sCollectRequestVariant : uint8_t { ConfigMap };

// "aws"; any other bytes fail with the unknown-variant error, which shows them as UTF-8 (each
// ill-formed sequence as U+FFFD) and names the accepted name.
Result<SignatureKindVariant> signature_kind_variant(std::string_view bytes);
// "k8s.configmap", likewise.
Result<K8sCollectRequestVariant> k8s_collect_request_variant(std::string_view bytes);

// `ConfigMapPath::parse`, its failure as "Couldn't convert {text} to valid ConfigMapPath: {why}".
Result<directive::ConfigMapPath> config_map_path_from_json_text(std::string_view text);

}  // namespace kestro::controlplane
