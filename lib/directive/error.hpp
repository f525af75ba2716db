#pragma once
// The error a caller shows when a directive cannot be used ("Unable to parse directive: {}").

#include <string>
#include <string_view>

#include "base/error.hpp"

namespace kestro::directive {

// The three cases of a directive failure. The first two carry a message of their own; the third
// carries the error of reading the directive's JSON text, whose message already holds its
// position (" at line {} column {}").
enum class DirectiveError {
  Invalid = 1,      // a directive that was read but cannot be used
  Unavailable = 2,  // no directive could be obtained
  Json = 3,         // the directive's text could not be read
};

constexpr std::string_view error_domain(DirectiveError) { return "directive"; }

// Conversions of directive values (UUIDs, config-map paths) refused while reading.
enum class ModelError { Conversion = 1 };
constexpr std::string_view error_domain(ModelError) { return "directive.model"; }

// The text form of every case is its message alone: no cause is attached, so
// `format_error_chain` and `message()` give the same text.
inline Error directive_error(DirectiveError kind, std::string message) {
  return Error(kind, std::move(message));
}

}  // namespace kestro::directive
