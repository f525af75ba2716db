// The readers of the credential file: the envelope, the encrypted container (with a fixed key)
// and the stored record inside it.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "base/base64.hpp"
#include "desktop/store/credential_container.hpp"
#include "desktop/common/credential_records.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace kestro::desktop;
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  constexpr std::string_view kKey = "rk5KuGzxfjPN9HahvefDoaP7dQs1KRHb";
  if (auto envelope = read_encrypted_envelope(input)) {
    if (auto container = kestro::decode_base64(envelope->protected_)) {
      (void)open_container(kKey, *container);
    }
  }
  // The input as a container itself, and as the record a container holds.
  (void)open_container(kKey, input);
  (void)read_stored_credentials(input);
  return 0;
}
