// Every response decoder over arbitrary bytes: a value or an error, never a crash; a decoded
// workload list re-renders.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "base/debug_record.hpp"
#include "controlplane/transport/wire_codec.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace kestro::controlplane;
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  (void)decode_policy_response(bytes);
  (void)decode_command_response(bytes);
  (void)decode_configuration_response(bytes);
  (void)decode_certificate_response(bytes);
  (void)decode_credentials_response(bytes);
  (void)decode_event_response(bytes);
  auto workloads = decode_assigned_server_workloads_response(bytes);
  if (workloads) {
    (void)kestro::debug_string(*workloads);
  } else {
    (void)workloads.error().message();
  }
  return 0;
}
