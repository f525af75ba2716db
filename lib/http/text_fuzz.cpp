// Our own parsers of outside text in the HTTP client: charset labels and Content-Type
// parameters with decoding, proxy values and no-proxy lists. The first byte picks how the rest
// is split. Decoding always yields UTF-8; a parsed proxy address never holds user information.
#include <unicode/utf8.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "http/charset.hpp"
#include "http/proxy_matcher.hpp"

namespace {

bool is_utf8(std::string_view s) {
  int32_t i = 0;
  int32_t n = static_cast<int32_t>(s.size());
  while (i < n) {
    UChar32 c;
    U8_NEXT(reinterpret_cast<const uint8_t*>(s.data()), i, n, c);
    if (c < 0) return false;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  size_t split = text.find('\n');
  std::string_view head = text.substr(0, split);
  std::string_view rest =
      split == std::string_view::npos ? std::string_view() : text.substr(split + 1);

  auto decoded = kestro::http::decode_body_text(rest, head);
  if (!is_utf8(decoded)) std::abort();
  (void)kestro::http::encoding_for_label(head);

  if (auto proxy = kestro::http::parse_proxy_value(head)) {
    auto shown = proxy->address.to_string();
    if (shown.find('@') != std::string::npos) std::abort();
  }
  auto no_proxy = kestro::http::NoProxy::parse(head);
  if (auto url = kestro::url::Url::parse(rest); url && url->host()) {
    (void)no_proxy.matches(*url->host());
  }
  return 0;
}
