#pragma once
// Error codes of the shared value types. The message of each error is the fixed text that the
// operation documents; callers prepend their own context.

#include <string_view>

namespace kestro::types {

enum class TypesError {
  Resolution = 1,    // resolving a template variable against the credential list
  FilterConversion,  // building an inject filter from its directive form
  BodyEdit,          // applying a body filter
  HeaderInjection,   // a header name or value that cannot be put on the wire
  CollectRequest,    // validating or narrowing an HTTP collect request
  Collect,           // collecting a value from a response or a collected text
  ResponseQuery,     // checking a response query
  Conversion,        // other value conversions (paths, key-value objects, URLs)
};

constexpr std::string_view error_domain(TypesError) { return "types"; }

}  // namespace kestro::types
