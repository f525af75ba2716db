#pragma once
// Standard reason phrases of HTTP status codes, as every message of the program that shows a
// status writes them: "407 Proxy Authentication Required", "599 <unknown status code>".

#include <cstdint>
#include <string>
#include <string_view>

namespace kestro::http {

// The standard reason phrase, or empty for a code without one (as a status line writes it).
std::string_view known_reason_phrase(uint16_t status) noexcept;
// The standard reason phrase, or "<unknown status code>" for a code without one.
std::string_view reason_phrase(uint16_t status) noexcept;
// The code, a space and its reason phrase.
std::string status_text(uint16_t status);

}  // namespace kestro::http
