// Parses arbitrary bytes as a URL; an accepted URL must serialise to a text that parses back to
// the same URL (the serialisation is a fixed point). Also runs the host and form parsers.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "url/host.hpp"
#include "url/percent.hpp"
#include "url/url.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  using kestro::url::Url;

  if (auto url = Url::parse(input)) {
    std::string href = url->href();
    auto again = Url::parse(href);
    if (!again || again->href() != href || !(*again == *url)) std::abort();
  }

  if (auto host = kestro::url::parse_host(input)) {
    // A host that parsed re-parses to itself from its serialised form.
    auto again = kestro::url::parse_host(kestro::url::to_string(*host));
    if (!again || !(*again == *host)) std::abort();
  }

  auto pairs = kestro::url::parse_form_urlencoded(input);
  std::string form;
  for (const auto& [name, value] : pairs) kestro::url::append_form_pair(form, name, value);
  if (kestro::url::parse_form_urlencoded(form) != pairs) std::abort();
  return 0;
}
