// Runs the template-variable scanners, path splitting and body edits on arbitrary bytes and
// checks that their results agree with one another.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "base/unicode.hpp"
#include "json/writer.hpp"
#include "types/inject_filters.hpp"
#include "types/net_path.hpp"
#include "types/resolvable_value.hpp"
#include "types/template_variables.hpp"

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

// The end of the run of word characters at `pos`, decoding every character through the Unicode
// helpers: the reference for the scanner's fast paths.
size_t reference_run_end(std::string_view text, size_t pos) {
  while (pos < text.size()) {
    kestro::unicode::Decoded d = kestro::unicode::decode_utf8(text, pos);
    if (!d.valid || !kestro::unicode::is_word(d.code_point)) break;
    pos += d.length;
  }
  return pos;
}

// Every template variable name, by the reference run end.
std::vector<std::string> reference_names(std::string_view text) {
  std::vector<std::string> names;
  size_t pos = 0;
  while ((pos = text.find('$', pos)) != std::string_view::npos) {
    size_t end = reference_run_end(text, pos + 1);
    if (end > pos + 1) names.emplace_back(text.substr(pos + 1, end - pos - 1));
    pos = end > pos + 1 ? end : pos + 1;
  }
  return names;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace kestro::types;
  std::string_view text(reinterpret_cast<const char*>(data), size);

  // Every match is a "$" and a non-empty name that no further word character follows.
  size_t removed = 0;
  size_t count = 0;
  auto names = template_variables(text);
  for (auto m = next_template_variable(text); m; m = next_template_variable(text, m->end)) {
    check(text[m->begin] == '$' && !m->name.empty() && m->end <= text.size());
    check(m->name.data() == text.data() + m->begin + 1 && m->end == m->begin + 1 + m->name.size());
    check(count < names.size() && names[count] == m->name);
    check(next_template_variable(text, m->end) == std::nullopt ||
          next_template_variable(text, m->end)->begin >= m->end);
    removed += m->end - m->begin;
    ++count;
  }
  check(count == names.size());
  check(names == reference_names(text));
  auto first = find_template_variable(text);
  check(first.has_value() == !names.empty() && (!first || *first == names.front()));

  ReplacedText emptied = replace_template_variable(text, "");
  check(emptied.view().size() == text.size() - removed);
  check(emptied.is_owned() == (count > 0));
  if (first) {
    // Replacing the first name by itself gives the text back.
    std::string self = "$" + std::string(*first);
    check(replace_named_template_variable(text, *first, self).view() == text);
  }

  ResolvableValue v = ResolvableValue::from(std::string(text));
  check(v.is_resolved() == !is_template_variable(text));
  if (!v.is_resolved()) check(names.size() == 1 && "$" + names.front() == text);

  if (auto path = HttpPath::try_from(text)) check(path->text() == text);

  // First line: a dotted path (valid UTF-8, as every directive text is); the rest: a JSON body
  // to edit.
  size_t newline = text.find('\n');
  if (newline != std::string_view::npos &&
      kestro::unicode::is_valid_utf8(text.substr(0, newline))) {
    if (auto body = kestro::json::parse_json_value(text.substr(newline + 1))) {
      std::string path(text.substr(0, newline));
      for (auto action : {InjectAction::Replace, InjectAction::Delete}) {
        kestro::json::JsonValue edited = *body;
        check(BodyFilter::create("v", path, action)->apply_to_json_body(edited).has_value());
        check(kestro::json::parse_json_value(
                  kestro::json::to_compact_json(edited, kestro::json::NumberForm::source_text))
                  .has_value());
      }
    }
  }
  return 0;
}
