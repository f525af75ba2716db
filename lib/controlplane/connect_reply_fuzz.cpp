// The CONNECT reply head parser over arbitrary bytes: a parsed head never claims more bytes
// than it was given.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>
#include <variant>

#include "controlplane/connect_reply.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace kestro::controlplane;
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  auto parsed = parse_connect_reply(bytes);
  if (auto* head = std::get_if<ConnectReplyHead>(&parsed)) {
    if (head->head_length > size || head->status < 100 || head->status > 999) std::abort();
  }
  return 0;
}
