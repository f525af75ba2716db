// Feeds arbitrary bytes to the value reader and to skipping; a reading must end in a value or an
// error, and a value read must write back to a text that reads to the same value.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "base/error.hpp"
#include "json/reader.hpp"
#include "json/value.hpp"
#include "json/writer.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto value = kestro::json::parse_json_value(text);
  kestro::json::JsonTextReader skipper(text);
  bool skipped = skipper.skip_value() && skipper.finish();
  if (value) {
    if (!skipped) kestro::fatal("a text that reads as a value must also skip");
    auto again = kestro::json::parse_json_value(kestro::json::to_compact_json(*value));
    if (!again || !(*again == *value)) kestro::fatal("compact form does not read back");
    auto pretty = kestro::json::parse_json_value(kestro::json::to_pretty_json(*value));
    if (!pretty || !(*pretty == *value)) kestro::fatal("pretty form does not read back");
  }
  return 0;
}
