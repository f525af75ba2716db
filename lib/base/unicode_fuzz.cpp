// Header values and other outside texts reach the UTF-8 helpers as arbitrary bytes.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "base/debug_text.hpp"
#include "base/error.hpp"
#include "base/unicode.hpp"

using namespace kestro;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  std::string lossy = unicode::to_valid_utf8_lossy(text);
  if (!unicode::is_valid_utf8(lossy)) fatal("lossy conversion produced invalid UTF-8");
  if (unicode::is_valid_utf8(text) && lossy != text) fatal("lossy conversion changed valid text");
  if (!unicode::is_valid_utf8(unicode::to_lower_full(text))) fatal("lower-casing broke UTF-8");
  size_t i = 0;
  while (i < text.size()) {
    size_t length = 0;
    (void)unicode::word_at(text, i, length);
    if (length == 0 || i + length > text.size()) fatal("word scan stepped wrongly");
    i += length;
  }
  if (!text.empty() && unicode::decode_utf8_before(text, text.size()).length == 0) {
    fatal("backward decoding found nothing");
  }
  std::string quoted;
  append_debug_quoted(quoted, text);
  if (!unicode::is_valid_utf8(quoted)) fatal("debug quoting produced invalid UTF-8");
  return 0;
}
