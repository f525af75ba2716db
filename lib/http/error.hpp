#pragma once
// Error codes of the HTTP message model.

#include <string_view>

namespace kestro::http {

enum class HttpError { InvalidHeaderName = 1, InvalidHeaderValue, InvalidUri };
constexpr std::string_view error_domain(HttpError) { return "http"; }

}  // namespace kestro::http
