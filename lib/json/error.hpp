#pragma once
// Reading errors and the message builders shared by every JSON reading source.
//
// A reading fails with a `JsonReadError` while it runs: a message plus the line and column at
// which the failure was found. Syntax errors are positioned when they arise; data errors (wrong
// type, missing field, ...) may start without a position (line 0) and are positioned by the
// record or list that first handles them. The entry points (`read_json`, `parse_json_value`)
// answer with a `Result<T>` whose error is of the domain `json` (`JsonError::read`), its message
// the positioned text (`JsonReadError::to_string`).

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "base/error.hpp"

namespace kestro::json {

enum class JsonError { read = 1 };
constexpr std::string_view error_domain(JsonError) { return "json"; }

struct JsonReadError {
  std::string message;
  uint64_t line = 0;  // from 1; 0 while the error has no position
  uint64_t column = 0;

  bool positioned() const noexcept { return line != 0; }
  // "{message} at line {line} column {column}", or the message alone while unpositioned.
  std::string to_string() const;
  kestro::Error to_error() const { return kestro::Error(JsonError::read, to_string()); }
  friend bool operator==(const JsonReadError&, const JsonReadError&) = default;
};

// The description of an offending value in invalid-type and invalid-value messages.
struct Unexpected {
  enum class Kind {
    null,
    boolean,
    unsigned_integer,
    signed_integer,
    floating,
    string,
    sequence,
    map,
    unit_variant
  };
  Kind kind = Kind::null;
  bool boolean = false;
  uint64_t unsigned_integer = 0;
  int64_t signed_integer = 0;
  double floating = 0;
  std::string_view string;  // decoded text for Kind::string

  static Unexpected of_null() { return {}; }
  static Unexpected of_bool(bool b) {
    Unexpected u = of(Kind::boolean);
    u.boolean = b;
    return u;
  }
  static Unexpected of_u64(uint64_t v) {
    Unexpected u = of(Kind::unsigned_integer);
    u.unsigned_integer = v;
    return u;
  }
  static Unexpected of_i64(int64_t v) {
    Unexpected u = of(Kind::signed_integer);
    u.signed_integer = v;
    return u;
  }
  static Unexpected of_f64(double v) {
    Unexpected u = of(Kind::floating);
    u.floating = v;
    return u;
  }
  static Unexpected of_string(std::string_view s) {
    Unexpected u = of(Kind::string);
    u.string = s;
    return u;
  }
  static Unexpected of(Kind k) {
    Unexpected u;
    u.kind = k;
    return u;
  }
};

// "null", "boolean `true`", "integer `5`", "floating point `80.0`", "string \"a\\\"b\"",
// "sequence", "map", "unit variant".
std::string describe_unexpected(const Unexpected& value);

std::string invalid_type_message(const Unexpected& value, std::string_view expecting);
std::string invalid_value_message(const Unexpected& value, std::string_view expecting);
std::string invalid_length_message(size_t count, std::string_view expecting);
// "unknown variant `x`, expected `a`" / "`a` or `b`" / "one of `a`, `b`, `c`", or
// "unknown variant `x`, there are no variants".
std::string unknown_variant_message(std::string_view name, std::span<const std::string_view> names);
std::string missing_field_message(std::string_view key);
std::string duplicate_field_message(std::string_view key);
std::string untagged_message(std::string_view union_name);

// Doubles as both the writers and the messages show them: shortest round-trip digits, positional
// with at least one fractional digit for 1e-5 <= |v| < 1e16 ("80.0", "0.00001"), otherwise
// "d[.ddd]e±X" ("1e+16", "1.5e-7"); "-0.0"; "NaN", "inf", "-inf".
void append_double(std::string& out, double value);

}  // namespace kestro::json
