// Authorization header values and credential texts from a tool: any bytes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "aws/authorization.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto key = kestro::aws::parse_sigv4_authorization(text);
  // An accepted header names a key id that the credential check accepts as well.
  if (key && !kestro::aws::access_key_from_credential(*key)) std::abort();
  (void)kestro::aws::access_key_from_credential(text);
  return 0;
}
