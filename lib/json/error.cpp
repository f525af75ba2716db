#include "json/error.hpp"

#include <fmt/format.h>
#include <unicode/uchar.h>

#include <charconv>
#include <cmath>
#include <cstdio>

#include "base/ascii.hpp"
#include "base/debug_text.hpp"
#include "base/unicode.hpp"

namespace kestro::json {

std::string JsonReadError::to_string() const {
  if (line == 0) return message;
  return fmt::format("{} at line {} column {}", message, line, column);
}

namespace {

// Characters shown escaped in a described string: controls, separators other than the space,
// formatting and unassigned or private code points, and combining marks that would otherwise
// attach to the quote.
bool shown_escaped(char32_t cp) {
  if (cp < 0x80) return cp < 0x20 || cp == 0x7F;
  if (u_hasBinaryProperty(static_cast<UChar32>(cp), UCHAR_GRAPHEME_EXTEND)) return true;
  switch (u_charType(static_cast<UChar32>(cp))) {
    case U_CONTROL_CHAR:
    case U_FORMAT_CHAR:
    case U_LINE_SEPARATOR:
    case U_PARAGRAPH_SEPARATOR:
    case U_SPACE_SEPARATOR:
    case U_PRIVATE_USE_CHAR:
    case U_SURROGATE:
    case U_UNASSIGNED:
      return true;
    default:
      return false;
  }
}

void append_described_string(std::string& out, std::string_view s) {
  out += '"';
  size_t i = 0;
  while (i < s.size()) {
    auto c = static_cast<unsigned char>(s[i]);
    if (ascii::is_visible_or_space(s[i])) {
      if (c == '"' || c == '\\') out += '\\';
      out += static_cast<char>(c);
      ++i;
      continue;
    }
    unicode::Decoded d = unicode::decode_utf8(s, i);
    char32_t cp = d.valid ? d.code_point : 0xFFFD;
    if (auto escape = short_debug_escape(cp)) {
      out += *escape;
    } else if (shown_escaped(cp)) {
      fmt::format_to(std::back_inserter(out), "\\u{{{:x}}}", static_cast<uint32_t>(cp));
    } else {
      unicode::append_utf8(out, cp);
    }
    i += d.length;
  }
  out += '"';
}

}  // namespace

void append_double(std::string& out, double value) {
  if (std::isnan(value)) {
    out += "NaN";
    return;
  }
  if (std::isinf(value)) {
    out += value < 0 ? "-inf" : "inf";
    return;
  }
  if (value == 0) {
    out += std::signbit(value) ? "-0.0" : "0.0";
    return;
  }
  char buf[40];
  auto res = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<size_t>(res.ptr - buf));
  // sci is "[-]d[.ddd]e±XX": gather the digits and the decimal exponent.
  bool negative = sci.front() == '-';
  if (negative) sci.remove_prefix(1);
  size_t e_at = sci.find('e');
  char digits[24];
  size_t n = 0;
  for (size_t i = 0; i < e_at; ++i)
    if (sci[i] != '.') digits[n++] = sci[i];
  int exponent = 0;
  std::from_chars(sci.data() + e_at + (sci[e_at + 1] == '+' ? 2 : 1), sci.data() + sci.size(),
                  exponent);
  if (negative) out += '-';
  double magnitude = std::fabs(value);
  if (magnitude >= 1e-5 && magnitude < 1e16) {
    if (exponent >= 0) {
      auto int_digits = static_cast<size_t>(exponent) + 1;
      if (n <= int_digits) {
        out.append(digits, n);
        out.append(int_digits - n, '0');
        out += ".0";
      } else {
        out.append(digits, int_digits);
        out += '.';
        out.append(digits + int_digits, n - int_digits);
      }
    } else {
      out += "0.";
      out.append(static_cast<size_t>(-exponent - 1), '0');
      out.append(digits, n);
    }
    return;
  }
  out += digits[0];
  if (n > 1) {
    out += '.';
    out.append(digits + 1, n - 1);
  }
  fmt::format_to(std::back_inserter(out), "e{}{}", exponent < 0 ? '-' : '+',
                 exponent < 0 ? -exponent : exponent);
}

std::string describe_unexpected(const Unexpected& value) {
  using K = Unexpected::Kind;
  switch (value.kind) {
    case K::null:
      return "null";
    case K::boolean:
      return value.boolean ? "boolean `true`" : "boolean `false`";
    case K::unsigned_integer:
      return fmt::format("integer `{}`", value.unsigned_integer);
    case K::signed_integer:
      return fmt::format("integer `{}`", value.signed_integer);
    case K::floating: {
      std::string out = "floating point `";
      append_double(out, value.floating);
      out += '`';
      return out;
    }
    case K::string: {
      std::string out = "string ";
      append_described_string(out, value.string);
      return out;
    }
    case K::sequence:
      return "sequence";
    case K::map:
      return "map";
    case K::unit_variant:
      return "unit variant";
  }
  return {};
}

std::string invalid_type_message(const Unexpected& value, std::string_view expecting) {
  return fmt::format("invalid type: {}, expected {}", describe_unexpected(value), expecting);
}

std::string invalid_value_message(const Unexpected& value, std::string_view expecting) {
  return fmt::format("invalid value: {}, expected {}", describe_unexpected(value), expecting);
}

std::string invalid_length_message(size_t count, std::string_view expecting) {
  return fmt::format("invalid length {}, expected {}", count, expecting);
}

std::string unknown_variant_message(std::string_view name,
                                    std::span<const std::string_view> names) {
  if (names.empty()) return fmt::format("unknown variant `{}`, there are no variants", name);
  std::string out = fmt::format("unknown variant `{}`, expected ", name);
  if (names.size() == 1) {
    fmt::format_to(std::back_inserter(out), "`{}`", names[0]);
  } else if (names.size() == 2) {
    fmt::format_to(std::back_inserter(out), "`{}` or `{}`", names[0], names[1]);
  } else {
    out += "one of ";
    for (size_t i = 0; i < names.size(); ++i)
      fmt::format_to(std::back_inserter(out), "{}`{}`", i ? ", " : "", names[i]);
  }
  return out;
}

std::string missing_field_message(std::string_view key) {
  return fmt::format("missing field `{}`", key);
}

std::string duplicate_field_message(std::string_view key) {
  return fmt::format("duplicate field `{}`", key);
}

std::string untagged_message(std::string_view union_name) {
  return fmt::format("data did not match any variant of untagged enum {}", union_name);
}

}  // namespace kestro::json
