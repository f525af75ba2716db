#include "directive/reader.hpp"

#include "directive/reader_tables.hpp"

namespace kestro::directive {

json::JsonResult<AgentProxyDirective> parse_directive_json(std::string_view text) {
  return json::read_json<AgentProxyDirective>(text);
}

Error directive_error(const json::JsonReadError& error) {
  return Error(DirectiveError::Json, error.to_string());
}

}  // namespace kestro::directive
