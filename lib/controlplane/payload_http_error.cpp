#include "controlplane/payload_http_error.hpp"

#include <fmt/format.h>

#include "base/unicode.hpp"

namespace kestro::controlplane {

std::string_view first_scalar_values(std::string_view text, size_t count) noexcept {
  size_t at = 0;
  for (size_t n = 0; n < count && at < text.size(); ++n) at += unicode::decode_utf8(text, at).length;
  return text.substr(0, at);
}

Error unsuccessful_response_error(std::string_view label, std::string_view url,
                                  std::string_view status, std::string_view body_text) {
  return Error(PayloadError::UnsuccessfulResponse,
               fmt::format("{} {}: {}, body: {}", label, url, status,
                           first_scalar_values(body_text, kErrorBodyExcerptLength)));
}

}  // namespace kestro::controlplane
