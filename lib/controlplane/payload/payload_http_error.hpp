#pragma once
// The error of an unsuccessful discovery or key-set response: the label, the URL, the status and
// the start of the body text.

#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "http/client.hpp"

namespace kestro::controlplane {

enum class PayloadError { UnsuccessfulResponse = 1, MetadataFetch = 2 };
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

// The same error for a response whose status is not a success: its body read whole as text by
// the charset of its Content-Type (a byte-order mark first; an unreadable body counts as empty)
// and its status as "{code} {reason phrase}".
boost::asio::awaitable<Error> read_oidc_response_text(std::string_view label, std::string url,
                                                      http::Response& response);

// The metadata text fetch of the cloud presence probes: sends `request` with `client`, the whole
// exchange limited to `timeout_ms` on the client's clocks, and returns the body as text.
// Failures: a transport failure or the time limit as one plain text (the failure's error chain),
// a status outside 200-299 as "Non-success status code ({status}) while accessing metadata URL:
// {url}", a failure while reading the body as the client's own error.
boost::asio::awaitable<Result<std::string>> send_and_read_text(http::Client& client,
                                                               http::ClientRequest request,
                                                               uint64_t timeout_ms);

}  // namespace kestro::controlplane
