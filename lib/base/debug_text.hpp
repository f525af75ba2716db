#pragma once
// Helpers for the debug renderings of records ("Name { field: "text", ... }").

#include <optional>
#include <string>
#include <string_view>

namespace kestro {

// Appends `text` in double quotes with `"` and `\` escaped, the usual control characters as
// \n, \r, \t, \0, other control characters as \u{..} and bytes that are not UTF-8 as \x...
void append_debug_quoted(std::string& out, std::string_view text);

// The short escape a debug rendering shows for `c` (\n, \r, \t, \0, \", \\), or nothing.
std::optional<std::string_view> short_debug_escape(char32_t c) noexcept;

}  // namespace kestro
