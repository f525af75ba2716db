#pragma once
// Reading a directive from its JSON text: one complete text gives an `AgentProxyDirective` or one
// reading error with its position. There is never a partly read directive.

#include <string_view>

#include "base/error.hpp"
#include "directive/model.hpp"
#include "json/error.hpp"

namespace kestro::directive {

Result<AgentProxyDirective> parse_directive_json(std::string_view text);

// The directive failure that a failed reading gives; its text is the reading error's own text.
Error directive_error(const Error& reading);

}  // namespace kestro::directive
