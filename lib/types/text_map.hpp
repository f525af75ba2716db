#pragma once
// The map form in which a directive's small JSON objects (inject filters, key-value pairs) reach
// their conversions: member name to member text, a repeated name keeping its last value.

#include <string>
#include <unordered_map>

namespace kestro::types {

using TextMap = std::unordered_map<std::string, std::string>;

}  // namespace kestro::types
