#pragma once
// Base64 decoding (RFC 4648).

#include <optional>
#include <string>
#include <string_view>

namespace kestro {

// Decodes the URL-safe alphabet ("-" and "_") without padding, strictly: any other character
// ("=" included), a length that leaves a single character over, or unused bits that are not zero
// give nothing.
std::optional<std::string> decode_base64url_unpadded(std::string_view text);

}  // namespace kestro
