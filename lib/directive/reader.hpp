#pragma once
// Reading a directive from its JSON text: one complete text gives an `AgentProxyDirective` or one
// reading error with its position. There is never a partly read directive.

#include <cstddef>
#include <string_view>

#include "base/error.hpp"
#include "directive/model.hpp"
#include "json/error.hpp"

namespace kestro::directive {

// The longest directive text read (1 MiB): a real directive is a few KiB. A longer one fails with
// "invalid length {its size}, expected a directive text of at most 1048576 bytes", positioned at
// the first byte past the bound.
inline constexpr size_t kMaxDirectiveTextBytes = size_t{1} << 20;

Result<AgentProxyDirective> parse_directive_json(std::string_view text);

// The directive failure that a failed reading gives; its text is the reading error's own text.
Error directive_error(const Error& reading);

}  // namespace kestro::directive
