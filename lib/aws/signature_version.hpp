#pragma once
// The two AWS signature versions: Signature Version 4 (HMAC-SHA256) and Version 4a (ECDSA P-256
// over a region set), with their JSON and display names.

#include <cstdint>
#include <optional>
#include <ostream>
#include <string_view>

namespace kestro::aws {

enum class AwsSignatureVersion : uint8_t { V4, V4a };

// The JSON names "4" and "4a"; nothing for any other text.
constexpr std::optional<AwsSignatureVersion> aws_signature_version_from_json(
    std::string_view name) noexcept {
  if (name == "4") return AwsSignatureVersion::V4;
  if (name == "4a") return AwsSignatureVersion::V4a;
  return std::nullopt;
}
// "4" or "4a".
constexpr std::string_view json_name(AwsSignatureVersion v) noexcept {
  return v == AwsSignatureVersion::V4 ? "4" : "4a";
}
// "V4" or "V4a".
constexpr std::string_view display_name(AwsSignatureVersion v) noexcept {
  return v == AwsSignatureVersion::V4 ? "V4" : "V4a";
}
inline std::ostream& operator<<(std::ostream& os, AwsSignatureVersion v) {
  return os << display_name(v);
}

}  // namespace kestro::aws
