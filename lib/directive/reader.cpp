#include "directive/reader.hpp"

#include "directive/error.hpp"
#include "json/error.hpp"
#include "json/reader.hpp"

#include "directive/reader_tables.hpp"

namespace kestro::directive {

Result<AgentProxyDirective> parse_directive_json(std::string_view text) {
  if (text.size() > kMaxDirectiveTextBytes) {
    json::JsonReadError error{
        json::invalid_length_message(text.size(), "a directive text of at most 1048576 bytes")};
    json::position_of(text, kMaxDirectiveTextBytes + 1, error.line, error.column);
    return std::unexpected(error.to_error());
  }
  return json::read_json<AgentProxyDirective>(text);
}

Error directive_error(const Error& reading) {
  return Error(DirectiveError::Json, reading.message());
}

namespace reading {

std::optional<std::string_view> other_kind_tag(const json::BufferedValue& node,
                                               std::string_view name) {
  using K = json::BufferedValue::Kind;
  const json::BufferedValue* tag = nullptr;
  if (node.kind() == K::map) {
    for (const auto& [key, value] : node.map()) {
      if (key.kind() == K::text && key.text() == "type") {
        tag = &value;
        break;
      }
    }
  } else if (node.kind() == K::list && !node.list().empty()) {
    tag = &node.list().front();
  }
  if (tag == nullptr || tag->kind() != K::text || tag->text() == name) return std::nullopt;
  return tag->text();
}

}  // namespace reading

}  // namespace kestro::directive
