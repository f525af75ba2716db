// sssd's configuration reaches the domain reader as whatever bytes the file holds.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "base/error.hpp"
#include "platform/host_facts.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto realm = kestro::platform::sssd_realm(text);
  if (realm && realm->size() > size) kestro::fatal("a realm longer than the configuration");
  return 0;
}
