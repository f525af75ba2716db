// Client ids and log levels come from configuration files and the environment.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "base/error.hpp"
#include "types/client_id.hpp"
#include "types/enumerations.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto id = kestro::types::parse_client_id(text);
  if (id) {
    // A parsed client id prints as the text it came from.
    if (id->to_string() != text) kestro::fatal("client id text form differs from its input");
    (void)kestro::types::debug_string(*id);
  }
  auto paired = kestro::types::parse_client_id_and_tenancy(text, "stack.example");
  if (paired.has_value() != id.has_value()) kestro::fatal("pairing disagrees with parsing");
  auto level = kestro::types::log_level_from_str(text);
  if (level && kestro::types::typed_name(*level).size() > 5) kestro::fatal("bad log level");
  return 0;
}
