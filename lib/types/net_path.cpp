#include "types/net_path.hpp"

#include <fmt/format.h>

#include "types/types_error.hpp"

namespace kestro::types {

Result<HttpPath> HttpPath::try_from(std::string_view text) {
  HttpPath path;
  size_t start = 0;
  while (true) {
    size_t dot = text.find('.', start);
    std::string_view piece = text.substr(start, dot == std::string_view::npos ? dot : dot - start);
    if (piece.empty()) {
      return fail(TypesError::Conversion,
                  fmt::format("HttpPaths must not contain empty segments, but the provided path "
                              "is '{}'",
                              text));
    }
    path.segments.emplace_back(piece);
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  return path;
}

std::string HttpPath::text() const { return fmt::format("{}", fmt::join(segments, ".")); }

std::string http_path_into_text(HttpPath path) {
  if (path.segments.size() == 1) return std::move(path.segments.front());
  return path.text();
}

}  // namespace kestro::types
