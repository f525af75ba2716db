#pragma once
// Taking values out of HTTP responses and collected texts for validated collect requests.

#include <optional>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "http/headers.hpp"
#include "json/value.hpp"
#include "types/net_collect.hpp"

namespace kestro::types {

// The value at `path` (object members only, never array elements): a string's content, or the
// compact JSON of any other value; nothing when the path leads nowhere or to null.
std::optional<std::string> json_value_at_path(const json::JsonValue& value, const HttpPath& path);

// One refinement step: `text` read as one JSON document, then the value at `path`. Fails with
// "Couldn't parse JSON string: ..." or "Couldn't find <path> in JSON".
Result<std::string> collect_identity_value(const HttpPath& path, std::string_view text);

// The first value of the header `name` (ASCII case ignored), checked to be tabs and visible
// ASCII.
Result<std::string> collect_header_text(std::string_view name, const http::HeaderMap& headers);

// The base request of a chain, run on a response's headers and complete body.
Result<std::string> collect_non_identity_value(const NonIdentityHttpCollectRequest& request,
                                               const http::HeaderMap& headers,
                                               std::string_view body);

// "Error collecting path <path> from JSON body: <inner>".
Error collecting_path_error(const HttpPath& path, const Error& inner);

}  // namespace kestro::types
