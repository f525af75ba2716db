#pragma once
// A batch of edits to a header map, made in one pass: the result of that many calls of
// `HeaderMap::set` and `HeaderMap::remove`, each of which alone looks at the whole map, so that
// many edits of a large map cost the edits plus the map rather than their product.

#include <span>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "http/headers.hpp"

namespace kestro::http {

// One edit: a `set` of `value` (marked `sensitive` or not), or a `remove` of every value.
struct HeaderEdit {
  std::string_view name{};
  std::string_view value{};  // for a set
  bool remove = false;
  bool sensitive = false;  // for a set
};

// Applies the edits to `headers` in their order. Per edit: a set's failure (the map refuses the
// name or the value; the edit is then skipped, as a refused `set` leaves the map), or whether the
// edit changed the map (a set always does, a remove when the name had a value).
std::vector<Result<bool>> apply_header_edits(HeaderMap& headers, std::span<const HeaderEdit> edits);

}  // namespace kestro::http
