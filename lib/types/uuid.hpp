#pragma once
// UUIDs (the authorization chain of directives and assessments), read from their standard text forms.

#include <array>
#include <cstdint>
#include <ostream>
#include <string>
#include <string_view>

#include "base/error.hpp"

namespace kestro::types {

struct Uuid {
  std::array<uint8_t, 16> bytes{};

  // The hyphenated lower-case form.
  std::string text() const;
  // The same form appended to `out`.
  void append_text(std::string& out) const;
  friend bool operator==(const Uuid&, const Uuid&) = default;
};

// Diagnostic text: the hyphenated form.
std::ostream& operator<<(std::ostream& os, const Uuid& v);

// Reads 32 hexadecimal digits, the hyphenated 8-4-4-4-12 form, that form in braces, or that form
// after "urn:uuid:" (the prefix in lower case); the digits in either case. The failure message is
// the reason alone, without the reader's "UUID parsing failed: " prefix.
Result<Uuid> parse_uuid(std::string_view text);

}  // namespace kestro::types
