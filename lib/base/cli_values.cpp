// The standard value parsers: a value text to the typed value an option carries.
#include <cstdint>
#include <limits>
#include <string>
#include <string_view>

#include "base/ascii.hpp"
#include "base/cli.hpp"
#include "base/unicode.hpp"

namespace kestro::cli {

Result<uint64_t> parse_unsigned(std::string_view text, uint64_t max, bool non_zero) {
  if (text.empty()) return reject_value("cannot parse integer from empty string");
  std::string_view digits = text;
  if (digits.front() == '+') digits.remove_prefix(1);
  if (digits.empty()) return reject_value("invalid digit found in string");
  uint64_t value = 0;
  // Left to right, like the classic parser: the first problem met is the one reported.
  for (char c : digits) {
    if (c < '0' || c > '9') return reject_value("invalid digit found in string");
    auto digit = static_cast<uint64_t>(c - '0');
    if (value > (max - digit) / 10) return reject_value("number too large to fit in target type");
    value = value * 10 + digit;
  }
  if (non_zero && value == 0) return reject_value("number would be zero for non-zero type");
  return value;
}

ValueParser text_parser() {
  return typed_parser<std::string>([](std::string_view text, bool) -> Result<std::string> {
    if (!unicode::is_valid_utf8(text)) return reject_value("invalid UTF-8");
    return std::string(text);
  });
}

Result<int64_t> parse_signed(std::string_view text) {
  if (text.empty()) return reject_value("cannot parse integer from empty string");
  bool negative = text.front() == '-';
  if (negative) {
    std::string_view digits = text.substr(1);
    if (digits.empty()) return reject_value("invalid digit found in string");
    uint64_t magnitude = 0;
    constexpr uint64_t kLimit = uint64_t{1} << 63;  // |INT64_MIN|
    for (char c : digits) {
      if (c < '0' || c > '9') return reject_value("invalid digit found in string");
      auto digit = static_cast<uint64_t>(c - '0');
      if (magnitude > (kLimit - digit) / 10) {
        return reject_value("number too small to fit in target type");
      }
      magnitude = magnitude * 10 + digit;
    }
    return magnitude == kLimit ? std::numeric_limits<int64_t>::min()
                               : -static_cast<int64_t>(magnitude);
  }
  auto v = parse_unsigned(text, static_cast<uint64_t>(std::numeric_limits<int64_t>::max()), false);
  if (!v) return pass_error(v);
  return static_cast<int64_t>(*v);
}

ValueParser i64_parser() {
  return typed_parser<int64_t>(
      [](std::string_view text, bool) -> Result<int64_t> { return parse_signed(text); });
}

ValueParser raw_text_parser() {
  return typed_parser<std::string>(
      [](std::string_view text, bool) -> Result<std::string> { return std::string(text); });
}

ValueParser boolean_parser() {
  return typed_parser<bool>([](std::string_view text, bool) -> Result<bool> {
    for (std::string_view word : {"y", "yes", "t", "true", "on", "1"}) {
      if (ascii::iequals(text, word)) return true;
    }
    for (std::string_view word : {"n", "no", "f", "false", "off", "0"}) {
      if (ascii::iequals(text, word)) return false;
    }
    return reject_value("value was not a boolean");
  });
}

namespace {
template <class T>
ValueParser unsigned_parser(bool non_zero) {
  return typed_parser<T>([non_zero](std::string_view text, bool) -> Result<T> {
    auto v = parse_unsigned(text, std::numeric_limits<T>::max(), non_zero);
    if (!v) return pass_error(v);
    return static_cast<T>(*v);
  });
}
}  // namespace

ValueParser u64_parser() { return unsigned_parser<uint64_t>(false); }
ValueParser positive_u64_parser() { return unsigned_parser<uint64_t>(true); }
ValueParser port_parser() { return unsigned_parser<uint16_t>(true); }

}  // namespace kestro::cli
