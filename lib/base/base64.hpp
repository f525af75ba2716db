#pragma once
// Base64 encoding and decoding (RFC 4648).

#include <optional>
#include <string>
#include <string_view>

namespace kestro {

// Decodes the URL-safe alphabet ("-" and "_") without padding, strictly: any other character
// ("=" included), a length that leaves a single character over, or unused bits that are not zero
// give nothing.
std::optional<std::string> decode_base64url_unpadded(std::string_view text);

// Encodes with the URL-safe alphabet and no padding.
std::string encode_base64url_unpadded(std::string_view bytes);

// Encodes with the standard alphabet ("+" and "/") and "=" padding.
std::string encode_base64(std::string_view bytes);

// Decodes the standard alphabet with its "=" padding, strictly: a length that is not a multiple
// of four, a character outside the alphabet, padding anywhere but at the end, or unused bits
// that are not zero give nothing.
std::optional<std::string> decode_base64(std::string_view text);

}  // namespace kestro
