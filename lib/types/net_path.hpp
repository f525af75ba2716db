#pragma once
// A dotted path into a JSON document ("a.b.c"): each segment names a member of the object that
// the previous segment reached. There is no escaping, so a segment never contains "."; a path
// built from text has at least one segment and none is empty.

#include <ostream>
#include <string>
#include <vector>

#include "base/error.hpp"

namespace kestro::types {

struct HttpPath {
  std::vector<std::string> segments;

  // Splits at every "."; fails when a piece is empty (so also for the empty text).
  static Result<HttpPath> try_from(std::string_view text);

  // The segments joined with ".".
  std::string text() const;

  friend bool operator==(const HttpPath&, const HttpPath&) = default;
  friend std::ostream& operator<<(std::ostream& os, const HttpPath& p) { return os << p.text(); }
};

// The display text of a path, consuming it.
std::string http_path_into_text(HttpPath path);

}  // namespace kestro::types
