#pragma once
// Small values of an edge function's HTTP request template: its method and its one-member
// header and query-parameter objects.

#include <cstdint>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "types/text_map.hpp"

namespace kestro::types {

enum class HttpMethod : uint8_t { GET, HEAD, POST, PUT, DELETE, CONNECT, OPTIONS, TRACE, PATCH };

// The method named exactly (upper case) by `name`; nothing for any other text.
std::optional<HttpMethod> http_method_from_json(std::string_view name) noexcept;
std::string_view method_name(HttpMethod m) noexcept;
inline std::ostream& operator<<(std::ostream& os, HttpMethod m) { return os << method_name(m); }

// A pair read from a JSON object with exactly one member.
struct KeyValue {
  std::string key;
  std::string value;

  static Result<KeyValue> try_from(TextMap map);
  friend bool operator==(const KeyValue&, const KeyValue&) = default;
};

}  // namespace kestro::types
