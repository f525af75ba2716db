// The IPC message and credential record readers on arbitrary input: no crash, and every message
// that reads writes back to a text that reads again as the same message.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "desktop/common/credential_records.hpp"
#include "desktop/ipc/ipc_messages.hpp"

using namespace kestro::desktop;

namespace {

template <class Read>
void round_trip(std::string_view input, Read read) {
  auto first = read(input);
  if (!first) return;
  auto text = to_json_text(*first);
  if (text.find('\n') != std::string::npos) std::abort();
  auto second = read(text);
  if (!second || !(*second == *first)) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  round_trip(input, read_proxy_daemon_client_msg);
  round_trip(input, read_proxy_daemon_server_msg);
  round_trip(input, read_credential_daemon_client_msg);
  round_trip(input, read_credential_daemon_server_msg);
  round_trip(input, read_proxy_startup_status);
  round_trip(input, read_credential_startup_status);
  round_trip(input, read_stored_credentials);
  round_trip(input, read_encrypted_envelope);
  return 0;
}
