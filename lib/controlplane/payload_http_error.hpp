#pragma once
// The error of an unsuccessful discovery or key-set response: the label, the URL, the status and
// the start of the body text.

#include <cstddef>
#include <string_view>

#include "base/error.hpp"

namespace kestro::controlplane {

enum class PayloadError { UnsuccessfulResponse = 1 };
constexpr std::string_view error_domain(PayloadError) { return "controlplane.payload"; }

// How much of the body the error shows, in Unicode scalar values.
inline constexpr size_t kErrorBodyExcerptLength = 2048;

// The first `count` scalar values of UTF-8 `text` (an ill-formed byte counts as one).
std::string_view first_scalar_values(std::string_view text, size_t count) noexcept;

// "{label} {url}: {status}, body: {the first 2048 scalar values of body_text}", with `status`
// the status's display form ("404 Not Found", "599 <unknown status code>") and `body_text` the
// body already decoded to UTF-8. The error has no cause.
Error unsuccessful_response_error(std::string_view label, std::string_view url,
                                  std::string_view status, std::string_view body_text);

}  // namespace kestro::controlplane
