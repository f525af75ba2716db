// The reply-script reader over arbitrary text: a script or a positioned error, never a crash.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "control_plane/reply_script.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto script = kestro::testing::read_reply_script(text);
  if (!script) (void)script.error().message();
  return 0;
}
