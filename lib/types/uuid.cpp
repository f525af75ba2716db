#include "types/uuid.hpp"

#include <fmt/format.h>

#include "base/ascii.hpp"
#include "types/types_error.hpp"

namespace kestro::types {
namespace {

std::unexpected<Error> invalid_character(std::string_view text, size_t at) {
  // Show the whole UTF-8 character that starts at `at`.
  size_t len = 1;
  while (at + len < text.size() && (static_cast<unsigned char>(text[at + len]) & 0xC0) == 0x80)
    ++len;
  return fail(TypesError::Conversion,
              fmt::format("invalid character `{}` at position {}", text.substr(at, len), at + 1));
}

}  // namespace

std::string Uuid::text() const {
  std::string out;
  out.reserve(36);
  append_text(out);
  return out;
}

void Uuid::append_text(std::string& out) const {
  constexpr const char* kHex = ascii::kHexLower;
  char text[36];
  size_t n = 0;
  for (size_t i = 0; i < 16; ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) text[n++] = '-';
    text[n++] = kHex[bytes[i] >> 4];
    text[n++] = kHex[bytes[i] & 0xF];
  }
  out.append(text, sizeof text);
}

std::ostream& operator<<(std::ostream& os, const Uuid& v) { return os << v.text(); }

Result<Uuid> parse_uuid(std::string_view text) {
  std::string_view body = text;
  size_t offset = 0;  // of `body` in `text`, for positions in messages
  if (text.size() == 38 && text.front() == '{' && text.back() == '}') {
    body = text.substr(1, 36);
    offset = 1;
  } else if (text.size() == 45 && text.starts_with("urn:uuid:")) {
    body = text.substr(9);
    offset = 9;
  }
  Uuid out;
  if (body.size() == 32) {
    for (size_t i = 0; i < 32; ++i) {
      int v = ascii::hex_value(body[i]);
      if (v < 0) return invalid_character(text, offset + i);
      out.bytes[i / 2] = static_cast<uint8_t>(out.bytes[i / 2] << 4 | v);
    }
    return out;
  }
  if (body.size() != 36) {
    // Not a candidate for any form: count groups to say what is wrong.
    size_t groups = 1;
    for (char c : body) groups += c == '-';
    if (groups == 1) {
      return fail(TypesError::Conversion,
                  fmt::format("invalid length: expected 32 digits, found {}", body.size()));
    }
    if (groups != 5) {
      return fail(TypesError::Conversion,
                  fmt::format("invalid group count: expected 5, found {}", groups));
    }
  }
  static constexpr size_t kGroupLength[5] = {8, 4, 4, 4, 12};
  size_t group = 0, in_group = 0, digit = 0;
  for (size_t i = 0; i < body.size(); ++i) {
    char c = body[i];
    if (c == '-') {
      if (group == 4 || in_group != kGroupLength[group]) {
        return fail(TypesError::Conversion,
                    fmt::format("invalid group length in group {}: expected {}, found {}",
                                group + 1, kGroupLength[group], in_group));
      }
      ++group;
      in_group = 0;
      continue;
    }
    int v = ascii::hex_value(c);
    if (v < 0) return invalid_character(text, offset + i);
    if (in_group == kGroupLength[group]) {
      return fail(TypesError::Conversion,
                  fmt::format("invalid group length in group {}: expected {}, found more",
                              group + 1, kGroupLength[group]));
    }
    ++in_group;
    out.bytes[digit / 2] = static_cast<uint8_t>(out.bytes[digit / 2] << 4 | v);
    ++digit;
  }
  if (group != 4) {
    return fail(TypesError::Conversion,
                fmt::format("invalid group count: expected 5, found {}", group + 1));
  }
  if (in_group != 12) {
    return fail(TypesError::Conversion,
                fmt::format("invalid group length in group 5: expected 12, found {}", in_group));
  }
  return out;
}

}  // namespace kestro::types
