// Fuzz target: a settings file as the configuration loader reads it, the layer it gives written
// back and read again (the form must round-trip), and the tenant CA response as the PEM reader
// takes it.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "desktop/common/config.hpp"
#include "desktop/cli/tenant_certs.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto layer = kestro::desktop::DesktopConfigLayer::deserialize(text);
  if (layer) {
    // The written form leaves out empty groups, so it is the written form that must come back.
    const std::string written = layer->serialize();
    auto again = kestro::desktop::DesktopConfigLayer::deserialize(written);
    if (!again || again->serialize() != written) std::abort();
    (void)kestro::desktop::DesktopConfig::from_layer(*layer);
  }
  auto der = kestro::desktop::first_pem_certificate(text);
  if (der) (void)kestro::desktop::encode_certificate_pem(*der);
  return 0;
}
