#pragma once
// HTTP collect requests: which piece of HTTP traffic a directive wants collected and in what
// form, their validation into one of four kinds, and the collected item sent to the control
// plane.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "base/error.hpp"
#include "json/writer.hpp"
#include "types/net_path.hpp"

namespace kestro::types {

enum class CollectLocation : uint8_t { Header, Body, Identity };
enum class DataFormat : uint8_t { Text, Json, AwsSignatureV4AccessKeyId };

// JSON names ("http.header", ...; "text", "json", "aws.signature.v4.accessKeyId"), matched
// exactly; nothing for any other text.
std::optional<CollectLocation> collect_location_from_json(std::string_view name) noexcept;
std::optional<DataFormat> data_format_from_json(std::string_view name) noexcept;
std::string_view json_name(CollectLocation l) noexcept;
std::string_view json_name(DataFormat f) noexcept;
// Display texts ("header", "body", "identity"; formats show their JSON names).
std::string_view display_name(CollectLocation l) noexcept;
std::string_view display_name(DataFormat f) noexcept;

// A header's first value as text. The name is one path segment, spelled as written.
struct HeaderAsText {
  std::string name;
  friend bool operator==(const HeaderAsText&, const HeaderAsText&) = default;
};
// The value of a JSON body at a path.
struct BodyAsJson {
  HttpPath path;
  friend bool operator==(const BodyAsJson&, const BodyAsJson&) = default;
};
// The access key id of a Signature Version 4 Authorization-style header.
struct HeaderAsAWSSignatureV4AccessKeyId {
  std::string name;
  friend bool operator==(const HeaderAsAWSSignatureV4AccessKeyId&,
                         const HeaderAsAWSSignatureV4AccessKeyId&) = default;
};
// A refinement: the value at a path of the JSON text that the previous request collected.
struct IdentityAsJson {
  HttpPath path;
  friend bool operator==(const IdentityAsJson&, const IdentityAsJson&) = default;
};

using NonIdentityHttpCollectRequest =
    std::variant<HeaderAsText, BodyAsJson, HeaderAsAWSSignatureV4AccessKeyId>;
// IdentityAsJson is the only identity kind.
using IdentityHttpCollectRequest = IdentityAsJson;
using ValidatedHttpCollectRequest =
    std::variant<NonIdentityHttpCollectRequest, IdentityHttpCollectRequest>;

// The raw form of a directive's collect entry.
struct HttpCollectRequestUnchecked {
  CollectLocation type;
  DataFormat format;
  HttpPath path;

  // The raw form of a validated request (a header name becomes a one-segment path).
  static HttpCollectRequestUnchecked from_validated(ValidatedHttpCollectRequest request);
  friend bool operator==(const HttpCollectRequestUnchecked&,
                         const HttpCollectRequestUnchecked&) = default;
};

Result<ValidatedHttpCollectRequest> validate_http_collect_request(
    HttpCollectRequestUnchecked request);
Result<IdentityHttpCollectRequest> require_identity_collect_request(
    ValidatedHttpCollectRequest request);
Result<NonIdentityHttpCollectRequest> require_non_identity_collect_request(
    ValidatedHttpCollectRequest request);

// The multi-line debug rendering used in the narrowing messages, for example
//   NonIdentity(
//       HeaderAsText(
//           "x-api-key",
//       ),
//   )
std::string debug_string(const ValidatedHttpCollectRequest& request);

// One collected item.
struct CollectedHttpData {
  CollectLocation type;
  HttpPath path;
  std::optional<std::string> value;

  static CollectedHttpData from_request(ValidatedHttpCollectRequest request,
                                        std::optional<std::string> value);
  // {"type": location, "path": dotted text, "value": text or null}, in this order.
  void write_json(json::JsonWriter& writer) const;
  friend bool operator==(const CollectedHttpData&, const CollectedHttpData&) = default;
};

}  // namespace kestro::types
