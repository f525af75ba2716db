#pragma once
// Helpers for the debug renderings of records ("Name { field: "text", ... }").

#include <string>
#include <string_view>

namespace kestro {

// Appends `text` in double quotes with `"` and `\` escaped, the usual control characters as
// \n, \r, \t, \0, other control characters as \u{..} and bytes that are not UTF-8 as \x...
void append_debug_quoted(std::string& out, std::string_view text);

}  // namespace kestro
