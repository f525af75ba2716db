#pragma once
// The map form in which a directive's small JSON objects (inject filters, key-value pairs) reach
// their conversions: member name to member text, a repeated name keeping its last value.

#include "base/text_map.hpp"

namespace kestro::types {

using kestro::TextMap;

}  // namespace kestro::types
