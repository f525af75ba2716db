// Host header parsing: never crashes, and an accepted host follows the rule (an IP address or a
// valid host name) and parses again to itself.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include <arpa/inet.h>

#include "proxy/exchange/host.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto parsed = kestro::proxy::parse_host_header(text);
  if (!parsed) return 0;
  unsigned char addr[16];
  bool ip = inet_pton(AF_INET, parsed->host.c_str(), addr) == 1 ||
            inet_pton(AF_INET6, parsed->host.c_str(), addr) == 1;
  if (!ip && !kestro::proxy::is_valid_host_name(parsed->host)) std::abort();
  auto again = kestro::proxy::parse_host_header(parsed->host);
  if (!again || again->host != parsed->host) std::abort();
  return 0;
}
