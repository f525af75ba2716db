// Request targets from a client: any bytes. An accepted target writes out to a text that parses
// back to the same URI.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "http/headers.hpp"
#include "http/uri.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto uri = kestro::http::RequestUri::parse(text);
  if (uri) {
    auto again = kestro::http::RequestUri::parse(uri->to_string());
    if (!again || !(*again == *uri)) std::abort();
  }
  kestro::http::HeaderMap headers;
  size_t colon = text.find(':');
  if (colon != std::string_view::npos &&
      headers.append(text.substr(0, colon), text.substr(colon + 1))) {
    if (!kestro::http::has_no_cr_lf_nul(headers.entries()[0].value)) std::abort();
  }
  return 0;
}
