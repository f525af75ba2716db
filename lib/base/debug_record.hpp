#pragma once
// Building blocks of the diagnostic texts of records: `Name { field: value, ... }` with every
// field in declaration order, optional values as `None` / `Some(...)`, texts quoted, lists in
// brackets. Libraries write one `operator<<` per record with `DebugRecord` and wrap values that
// must not be shown as they are (`DebugSecret`, their own masks).

#include <optional>
#include <ostream>
#include <sstream>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "base/debug_text.hpp"
#include "base/shared_text.hpp"

namespace kestro {

// A quoted text, escaped as `append_debug_quoted` does.
struct DebugQuoted {
  std::string_view text;
};
inline std::ostream& operator<<(std::ostream& os, DebugQuoted q) {
  std::string out;
  append_debug_quoted(out, q.text);
  return os << out;
}

// A secret: "<redacted>" when present, nothing at all when empty.
struct DebugSecret {
  std::string_view text;
};
inline std::ostream& operator<<(std::ostream& os, DebugSecret s) {
  if (!s.text.empty()) os << "<redacted>";
  return os;
}

// A map of texts in its own order: `{"name": "value", ...}`.
template <class Map>
struct DebugTextMap {
  const Map& map;
};
template <class Map>
DebugTextMap(const Map&) -> DebugTextMap<Map>;
template <class Map>
std::ostream& operator<<(std::ostream& os, DebugTextMap<Map> m) {
  os << '{';
  bool first = true;
  for (const auto& [name, value] : m.map) {
    os << (first ? "" : ", ") << DebugQuoted{name} << ": " << DebugQuoted{value};
    first = false;
  }
  return os << '}';
}

// A name written as it is (enumeration values, variant names).
struct DebugName {
  std::string_view text;
};
inline std::ostream& operator<<(std::ostream& os, DebugName n) { return os << n.text; }

template <class T>
void debug_show(std::ostream& os, const T& v);
template <class T>
void debug_show(std::ostream& os, const std::optional<T>& v);
template <class T>
void debug_show(std::ostream& os, const std::vector<T>& v);

template <class T>
void debug_show(std::ostream& os, const T& v) {
  if constexpr (std::is_same_v<T, std::string> || std::is_same_v<T, SharedText>) {
    os << DebugQuoted{v};
  } else if constexpr (std::is_same_v<T, bool>) {
    os << (v ? "true" : "false");
  } else if constexpr (std::is_integral_v<T>) {
    os << +v;
  } else {
    os << v;
  }
}

template <class T>
void debug_show(std::ostream& os, const std::optional<T>& v) {
  if (!v) {
    os << "None";
    return;
  }
  os << "Some(";
  debug_show(os, *v);
  os << ')';
}

template <class T>
void debug_show(std::ostream& os, const std::vector<T>& v) {
  os << '[';
  for (size_t i = 0; i < v.size(); ++i) {
    if (i != 0) os << ", ";
    debug_show(os, v[i]);
  }
  os << ']';
}

// `Name { a: .., b: .. }`: the record's name, then each field by name with its value.
class DebugRecord {
 public:
  DebugRecord(std::ostream& os, std::string_view name) : os_(os) { os_ << name << " {"; }
  template <class T>
  DebugRecord& field(std::string_view name, const T& value) {
    os_ << (first_ ? " " : ", ") << name << ": ";
    first_ = false;
    debug_show(os_, value);
    return *this;
  }
  std::ostream& end() { return os_ << (first_ ? "}" : " }"); }

 private:
  std::ostream& os_;
  bool first_ = true;
};

// The text that `operator<<` writes for `value`.
template <class T>
std::string debug_string(const T& value) {
  std::ostringstream os;
  os << value;
  return std::move(os).str();
}

}  // namespace kestro
