// Feeds arbitrary bytes to the directive reader: a reading ends in a directive or in one
// positioned error, and a directive read renders its diagnostic text and text forms. Every input
// is also read from buffered content, by value and by reference: whatever the text reader accepts,
// the buffered readings accept as the same directive (they accept a little more, never less).
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "base/error.hpp"
#include "directive/diagnostic.hpp"
#include "directive/reader.hpp"
#include "directive/reader_tables.hpp"
#include "json/buffered.hpp"

namespace {

using kestro::directive::AgentProxyDirective;

void check_buffered(std::string_view text, const kestro::Result<AgentProxyDirective>& from_text) {
  kestro::json::JsonTextReader reader(text);
  kestro::json::BufferedValue buffered;
  if (!kestro::json::buffer_value(reader, buffered) || !reader.finish()) {
    // Skipped members take no nesting units and their numbers are not converted; buffered ones
    // are: only that may stop a buffering of a text the text reader accepts.
    const std::string& why = reader.error().message;
    if (from_text && why != "recursion limit exceeded" && why != "number out of range")
      kestro::fatal("a directive read from text that does not buffer");
    return;
  }
  for (bool by_reference : {false, true}) {
    auto from_buffer = kestro::json::read_json<AgentProxyDirective>(buffered, by_reference);
    if (!from_text) continue;
    if (!from_buffer) kestro::fatal("a directive read from text but not from buffered content");
    if (!(*from_buffer == *from_text)) kestro::fatal("text and buffered readings differ");
  }
}

// Whether a reading error's text ends in " at line L column C" with L from 1 (the column of an
// error at a line's start is 0).
bool positioned(std::string_view message) {
  auto number_at_end = [&](std::string_view before, bool from_one) {
    size_t digits = message.find_last_not_of("0123456789");
    if (digits == std::string_view::npos || digits + 1 == message.size()) return false;
    std::string_view number = message.substr(digits + 1);
    if (from_one && number.find_first_not_of('0') == std::string_view::npos) return false;
    message.remove_suffix(number.size());
    if (!message.ends_with(before)) return false;
    message.remove_suffix(before.size());
    return true;
  };
  return number_at_end(" column ", false) && number_at_end(" at line ", true);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto directive = kestro::directive::parse_directive_json(text);
  check_buffered(text, directive);
  if (!directive) {
    if (!positioned(directive.error().message()))
      kestro::fatal("a directive error without a position");
    return 0;
  }
  (void)kestro::directive::diagnostic_text(*directive);
  (void)directive->target_address();
  if (directive->edge_functions)
    for (const auto& f : *directive->edge_functions) (void)f.text();
  if (directive->server_workload.collect)
    for (const auto& c : *directive->server_workload.collect) (void)c.text();
  return 0;
}
