#pragma once
// Text of HTTP bodies: the charset of a Content-Type value, the encoding that a label names (the
// WHATWG Encoding Standard's label table: "latin1" and "iso-8859-1" are windows-1252, "utf-16"
// is UTF-16LE, "iso-2022-kr" is the replacement encoding, ...), and decoding to UTF-8 with a
// byte order mark sniffed first (it wins over the label and is removed). Ill-formed input
// decodes to U+FFFD; nothing fails. Converters are ICU's.

#include <optional>
#include <string>
#include <string_view>

namespace kestro::http {

// The encoding's WHATWG name ("UTF-8", "windows-1252", "Shift_JIS", "replacement", ...) for a
// label (ASCII blanks trimmed, ASCII case ignored), or nothing for an unknown label.
std::optional<std::string_view> encoding_for_label(std::string_view label) noexcept;

// The value of the charset parameter of a Content-Type value (quotes removed), if any.
std::optional<std::string_view> charset_parameter(std::string_view content_type) noexcept;

// The bytes as UTF-8: a BOM (UTF-8, UTF-16BE, UTF-16LE) decides the encoding first; otherwise
// the encoding named by `label`, UTF-8 when it is absent or unknown.
std::string decode_text(std::string_view bytes, std::optional<std::string_view> label);

// `decode_text` with the charset of a Content-Type value.
std::string decode_body_text(std::string_view bytes, std::optional<std::string_view> content_type);

}  // namespace kestro::http
