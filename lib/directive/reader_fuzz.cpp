// Feeds arbitrary bytes to the directive reader: a reading ends in a directive or in one
// positioned error, and a directive read renders its diagnostic text and text forms.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "base/error.hpp"
#include "directive/diagnostic.hpp"
#include "directive/reader.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto directive = kestro::directive::parse_directive_json(text);
  if (!directive) {
    if (!directive.error().positioned()) kestro::fatal("a directive error without a position");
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
